#include "platform/qt/sntp_client.h"

#include <QByteArray>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QObject>
#include <QPointer>
#include <QUdpSocket>
#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "base/async/scheduler.h"
#include "platform/qt/build_settings.h"

namespace tevano {

namespace sntp {
namespace {

constexpr std::int64_t kSecondsFrom1900To1970 = 2'208'988'800LL;
constexpr std::int64_t kEraSeconds = 1LL << 32;

std::uint64_t readBig64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Seconds since 1900 of the high half, in the era of the 1968-2104 window.
std::int64_t secondsSince1900(std::uint64_t timestamp) {
  auto seconds = static_cast<std::int64_t>(timestamp >> 32);
  return (seconds & 0x80000000LL) ? seconds : seconds + kEraSeconds;
}

std::int64_t nanosSince1900(std::uint64_t timestamp) {
  auto fraction = timestamp & 0xFFFFFFFFULL;
  auto nanos = static_cast<std::int64_t>((fraction * 1'000'000'000ULL + (1ULL << 31)) >> 32);
  return secondsSince1900(timestamp) * 1'000'000'000LL + nanos;
}

}  // namespace

std::uint64_t toNtpTimestamp(Instant instant) {
  using namespace std::chrono;
  auto micros = instant.time_since_epoch().count();
  auto seconds = micros / 1'000'000;
  auto rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --seconds;
  }
  auto ntpSeconds = static_cast<std::uint64_t>(seconds + kSecondsFrom1900To1970) & 0xFFFFFFFFULL;
  auto fraction = (static_cast<std::uint64_t>(rest) << 32) / 1'000'000ULL;
  return (ntpSeconds << 32) | fraction;
}

Instant fromNtpTimestamp(std::uint64_t timestamp) {
  auto fraction = timestamp & 0xFFFFFFFFULL;
  auto micros = static_cast<std::int64_t>((fraction * 1'000'000ULL + (1ULL << 31)) >> 32);
  auto seconds = secondsSince1900(timestamp) - kSecondsFrom1900To1970;
  return Instant(Duration(seconds * 1'000'000LL + micros));
}

std::int64_t nanosBetween(std::uint64_t a, std::uint64_t b) {
  return nanosSince1900(b) - nanosSince1900(a);
}

std::int64_t offsetMillis(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4) {
  // Integer division truncates toward zero, as the offset must.
  return (nanosBetween(t1, t2) + nanosBetween(t4, t3)) / 2 / 1'000'000;
}

}  // namespace sntp

namespace detail {

// One query in flight; the socket and the deadline each hold it until it ends. The name lookup
// holds it only weakly: a query may end before its lookup does.
struct SntpQuery : std::enable_shared_from_this<SntpQuery> {
  Completer<Instant> done;
  QPointer<QObject> context;  // parent of the socket
  QPointer<QUdpSocket> socket;
  Timer deadline;
  QHostAddress server;
  std::uint16_t port = 0;
  std::uint64_t sentTimestamp = 0;
  std::string rejected;  // why the last datagram from the server was passed over

  void timedOut() {
    fail(rejected.empty() ? "no NTP reply in time" : "no usable NTP reply in time: " + rejected);
  }

  void end() {
    deadline.cancel();
    if (socket) {
      QObject::disconnect(socket, nullptr, nullptr, nullptr);
      socket->close();
    }
    // Later, not now: we may be inside one of its signals.
    if (context) context->deleteLater();
    context.clear();
    socket.clear();
  }

  void fail(const std::string& why) {
    if (done.isCompleted()) return;
    auto completer = done;
    end();
    completer.completeError(std::make_exception_ptr(NtpError(why)));
  }

  void succeed(Instant networkTime) {
    if (done.isCompleted()) return;
    auto completer = done;
    end();
    completer.complete(networkTime);
  }

  void resolved(const QHostInfo& info) {
    if (done.isCompleted()) return;
    if (info.error() != QHostInfo::NoError) {
      fail("NTP host not found: " + info.errorString().toStdString());
      return;
    }
    const auto addresses = info.addresses();
    if (addresses.isEmpty()) {
      fail("the NTP host has no address");
      return;
    }
    server = addresses.front();
    send();
  }

  void send() {
    socket = new QUdpSocket(context);
    const bool v6 = server.protocol() == QAbstractSocket::IPv6Protocol;
    if (!socket->bind(v6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4, 0)) {
      fail("cannot open the NTP socket: " + socket->errorString().toStdString());
      return;
    }
    QObject::connect(socket, &QUdpSocket::readyRead, context,
                     [self = shared_from_this()] { self->readReplies(); });

    std::array<char, 48> request{};
    request[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
    sentTimestamp = sntp::toNtpTimestamp(Scheduler::current().now());
    for (int i = 0; i < 8; ++i) {
      request[40 + i] = static_cast<char>((sentTimestamp >> (56 - 8 * i)) & 0xFF);
    }
    auto written = socket->writeDatagram(request.data(), request.size(), server, port);
    if (written != static_cast<qint64>(request.size())) {
      fail("cannot send the NTP request: " + socket->errorString().toStdString());
    }
  }

  void readReplies() {
    while (socket && socket->hasPendingDatagrams()) {
      QNetworkDatagram datagram = socket->receiveDatagram();
      if (!datagram.isValid()) continue;
      // Someone else's datagram is no answer; keep waiting for the server's.
      if (datagram.senderPort() != port || !sameHost(datagram.senderAddress())) continue;
      decode(datagram.data());
    }
  }

  bool sameHost(const QHostAddress& sender) const {
    return sender.isEqual(server, QHostAddress::TolerantConversion);
  }

  // A datagram that is no usable answer is passed over, as a client does: one stray or forged
  // datagram must not end the query while the server's answer may still come.
  void decode(const QByteArray& reply) {
    if (done.isCompleted()) return;
    const Instant t4 = Scheduler::current().now();
    if (reply.size() < 48) {
      rejected = "short NTP reply";
      return;
    }
    const char* bytes = reply.constData();
    const int mode = static_cast<unsigned char>(bytes[0]) & 0x07;
    const int stratum = static_cast<unsigned char>(bytes[1]);
    const auto originate = sntp::readBig64(bytes + 24);
    const auto receive = sntp::readBig64(bytes + 32);
    const auto transmit = sntp::readBig64(bytes + 40);
    if (mode != 4 || stratum == 0 || transmit == 0 || receive == 0) {
      rejected = "not a usable NTP server reply";
      return;
    }
    // A server that says its own clock is not set is no better than none.
    const int leap = static_cast<unsigned char>(bytes[0]) >> 6;
    if (leap == 3 || stratum >= 16) {
      rejected = "the NTP server is not synchronised";
      return;
    }
    if (originate != sentTimestamp) {
      rejected = "the NTP reply does not answer our request";
      return;
    }
    const auto offsetMs =
        sntp::offsetMillis(originate, receive, transmit, sntp::toNtpTimestamp(t4));
    // The network's time now, as the answer comes: the time when the request left would be a
    // round trip old, and a clock set by it would lag by as much.
    succeed(t4 + std::chrono::milliseconds(offsetMs));
  }
};

}  // namespace detail

SntpClient::SntpClient()
    : SntpClient(build_settings::kNtpHost, std::chrono::milliseconds(build_settings::kNtpWaitMs)) {}

SntpClient::SntpClient(std::string host, Duration waitBound, std::uint16_t port)
    : host_(std::move(host)),
      waitBound_(waitBound),
      port_(port),
      owner_(std::make_unique<QObject>()) {}

SntpClient::~SntpClient() {
  for (auto& weak : open_) {
    if (auto query = weak.lock()) query->fail("the NTP client was closed");
  }
}

Task<Instant> SntpClient::now() {
  std::erase_if(open_, [](const auto& weak) { return weak.expired(); });
  auto query = std::make_shared<detail::SntpQuery>();
  open_.push_back(query);
  auto task = query->done.task();
  query->port = port_;
  query->context = new QObject(owner_.get());
  // The query ends in time whatever the resolver does.
  query->deadline = Timer::start(waitBound_, [query] { query->timedOut(); });

  // Qt calls back with the result, an address literal included. The lookup is never aborted and
  // its receiver lives until the result comes, because Qt leaks the functor of a lookup that was
  // aborted or whose receiver has gone. A query that ended meanwhile is gone by then.
  auto* lookupReceiver = new QObject();
  QHostInfo::lookupHost(
      QString::fromStdString(host_), lookupReceiver,
      [weak = std::weak_ptr<detail::SntpQuery>(query), lookupReceiver](const QHostInfo& info) {
        lookupReceiver->deleteLater();
        if (auto alive = weak.lock()) alive->resolved(info);
      });
  return task;
}

}  // namespace tevano
