/*
 * Test helpers for the Qt platform code: a driver that pumps the Qt event loop until a condition
 * holds, fake HTTP and SNTP servers on the loopback address, and makers of audio and other files.
 * LocalHttpServer and LocalNtpResponder live on the Qt loop thread and react to socket signals, so
 * a test must keep the loop running through runQtUntil or runQtFor for them to read or answer
 * anything. ThreadedHttpPeer uses raw OS sockets on its own thread instead, through small wrappers
 * over the POSIX and Winsock differences, and shares only atomics with the test thread. rangeReply
 * builds raw replies for LocalHttpServer handlers.
 */
#include "qt_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkDatagram>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <climits>
#include <cmath>
#include <mutex>
#include <numbers>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/async/scheduler.h"
#include "platform/qt/sntp_client.h"

namespace tevano::testing {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Rounds up, so a positive bound under a millisecond becomes 1 ms rather than 0; 1500 µs gives 2.
int toMs(Duration d) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

// The few socket calls of the threaded peer, in one form for POSIX and Winsock.
#ifdef _WIN32
const NativeSocket kNoSocket = INVALID_SOCKET;

void startSockets() {
  // Winsock must be started before any socket call; call_once limits that to the first socket
  // opened in the process.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("no Winsock");
  });
}

NativeSocket openStreamSocket() {
  startSockets();
  // No-inherit keeps the socket out of child processes, like SOCK_CLOEXEC on POSIX.
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void closeSocket(NativeSocket socket) {
  ::closesocket(socket);
}

// poll() on one socket: > 0 when `events` (POLLIN or POLLOUT) or an error came, in `revents`.
int pollOne(NativeSocket socket, short events, int timeoutMs, short& revents) {
  WSAPOLLFD wait{socket, events, 0};
  const int ready = ::WSAPoll(&wait, 1, timeoutMs);
  revents = wait.revents;
  return ready;
}

NativeSocket acceptConnection(NativeSocket listener) {
  return ::accept(listener, nullptr, nullptr);
}

// Sends without waiting: the connection is made non-blocking first.
void prepareToSend(NativeSocket connection) {
  u_long nonBlocking = 1;
  ::ioctlsocket(connection, FIONBIO, &nonBlocking);
}

long sendNow(NativeSocket connection, const char* bytes, std::size_t size) {
  // Winsock's send takes an int length, so larger sizes are clamped and sendAll loops over the
  // rest.
  return ::send(connection, bytes, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
}

bool sendWouldBlock() {
  const int error = ::WSAGetLastError();
  // Both errors mean sendAll should poll and try again rather than give up.
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

void resetOnClose(NativeSocket connection) {
  // Linger on with a zero timeout makes the following close reset the connection instead of
  // closing it gracefully.
  linger abort{1, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
}
#else
const NativeSocket kNoSocket = -1;

NativeSocket openStreamSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void closeSocket(NativeSocket socket) {
  ::close(socket);
}

int pollOne(NativeSocket socket, short events, int timeoutMs, short& revents) {
  pollfd wait{socket, events, 0};
  const int ready = ::poll(&wait, 1, timeoutMs);
  revents = wait.revents;
  return ready;
}

NativeSocket acceptConnection(NativeSocket listener) {
  // The accepted socket gets SOCK_CLOEXEC too, like the listener.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Each send says it must not wait (and raise no SIGPIPE) itself.
void prepareToSend(NativeSocket) {}

long sendNow(NativeSocket connection, const char* bytes, std::size_t size) {
  // A send to a peer that has gone fails with EPIPE, which sendWouldBlock does not accept, so
  // sendAll stops.
  return ::send(connection, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool sendWouldBlock() {
  // EINTR is treated as a retry as well.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void resetOnClose(NativeSocket connection) {
  linger abort{1, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}
#endif

}  // namespace

bool runQtUntil(const std::function<bool()>& done, Duration bound) {
  // The deadline is fixed once, before the first check of done().
  QDeadlineTimer deadline(toMs(bound), Qt::PreciseTimer);
  while (!done() && !deadline.hasExpired()) {
    // Handles pending events for at most 5 ms per pass, so done() is rechecked often.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // processEvents returns at once when idle; wait for the next event or a short tick.
    QEventLoop idle;
    QTimer::singleShot(1, &idle, &QEventLoop::quit);
    // Events arriving while this nested loop runs are dispatched by it, so a reply is handled
    // without waiting for the next pass.
    idle.exec();
  }
  // Checked once more, so an event handled on the last pass counts even when the deadline has just
  // expired.
  return done();
}

void runQtFor(Duration span) {
  // A condition that never holds, so the loop always runs for the whole span.
  runQtUntil([] { return false; }, span);
}

std::optional<std::string> RecordedHttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Linear scan; with a repeated header the first match wins.
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

LocalHttpServer::LocalHttpServer() : server_(std::make_unique<QTcpServer>()) {
  // Port 0 lets the OS pick a free port, which port() and url() report.
  if (!server_->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen");
  // One newConnection signal may stand for several connections, so all pending ones are taken.
  QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] {
    while (auto* socket = server_->nextPendingConnection()) onConnection(socket);
  });
}

LocalHttpServer::~LocalHttpServer() = default;

std::uint16_t LocalHttpServer::port() const {
  return server_->serverPort();
}

std::string LocalHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::string LocalHttpServer::reply(int status, const std::string& reason,
                                   const HttpHeaders& headers, const std::string& body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // Content-Length and "Connection: close" are always added. Example: reply(404, "Not Found", {},
  // "no") gives "HTTP/1.1 404 Not Found", then "Content-Length: 2" and "Connection: close", a
  // blank line and "no".
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return text + body;
}

void LocalHttpServer::onConnection(QTcpSocket* socket) {
  // Each socket gets its own buffer and flags in shared_ptrs, shared by the lambdas below so they
  // outlive this call.
  ++accepted_;
  // Parented to the server, so a socket still open is destroyed with it.
  socket->setParent(server_.get());
  auto buffer = std::make_shared<QByteArray>();
  auto handled = std::make_shared<bool>(false);
  auto serverClosing = std::make_shared<bool>(false);

  QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket, serverClosing] {
    // serverClosing is set before every disconnect the server starts, so only closes begun by the
    // client are counted here.
    if (!*serverClosing) ++closedByClient_;
    socket->deleteLater();
  });
  QObject::connect(
      socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, handled, serverClosing] {
        // Data arriving after the request was handled is still drained from the socket but never
        // parsed again.
        buffer->append(socket->readAll());
        if (*handled) return;
        const auto headerEnd = buffer->indexOf("\r\n\r\n");
        // Waits for more data until the blank line that ends the head is buffered.
        if (headerEnd < 0) return;

        RecordedHttpRequest request;
        // Latin-1 maps each byte to one character, so any header bytes come through.
        const auto head = QString::fromLatin1(buffer->left(headerEnd)).split("\r\n");
        const auto startLine = head.value(0).split(' ');
        request.method = startLine.value(0).toStdString();
        request.target = startLine.value(1).toStdString();
        qsizetype length = 0;
        for (qsizetype i = 1; i < head.size(); ++i) {
          const auto colon = head[i].indexOf(':');
          if (colon < 0) continue;
          auto name = head[i].left(colon).trimmed().toStdString();
          auto value = head[i].mid(colon + 1).trimmed().toStdString();
          // The last Content-Length wins; a request without one has an empty body.
          if (lower(name) == "content-length") length = std::stoll(value);
          request.headers.emplace_back(std::move(name), std::move(value));
        }
        // Example: headerEnd 60 and Content-Length 10 means the request is complete once 74 bytes
        // are buffered.
        if (buffer->size() < headerEnd + 4 + length) return;
        request.body = buffer->mid(headerEnd + 4, length).toStdString();
        *handled = true;
        // The request is recorded once it is complete, before hangUp_ or the handler decides what
        // happens next.
        requests_.push_back(request);

        if (hangUp_) {
          *serverClosing = true;
          // serverClosing is set first, so closedByClient does not count this close.
          socket->disconnectFromHost();
          return;
        }
        auto answer = handler_ ? handler_(request) : std::optional<std::string>();
        if (!answer) return;  // accept, read, and say nothing
        auto write = [this, socket, serverClosing](const std::string& bytes) {
          // With pacing, the reply goes out in pieces on timers. Without it, the reply is written
          // at once and the connection is closed behind it.
          if (pieceBytes_ > 0) {
            writePaced(socket, serverClosing, std::make_shared<const std::string>(bytes), 0);
            return;
          }
          *serverClosing = true;
          socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
          socket->disconnectFromHost();
        };
        if (replyDelay_ <= Duration::zero()) {
          write(*answer);
          return;
        }
        // The client may close, and the socket be deleted, before the timer fires; QPointer
        // becomes null then.
        QPointer<QTcpSocket> guard(socket);
        // With server_ as the timer's context, the callback is dropped if the server is destroyed
        // first.
        QTimer::singleShot(toMs(replyDelay_), server_.get(), [this, guard, write, bytes = *answer] {
          if (!guard || guard->state() != QAbstractSocket::ConnectedState) return;
          ++lateRepliesWritten_;
          write(bytes);
        });
      });
}

void LocalHttpServer::writePaced(QPointer<QTcpSocket> socket, std::shared_ptr<bool> serverClosing,
                                 std::shared_ptr<const std::string> bytes, std::size_t at) {
  // A client that hung up meanwhile gets nothing more.
  if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
  // Example: a 10-byte reply with 4-byte pieces is written as 4, 4 and 2 bytes, a pause apart, and
  // then the connection is closed.
  const std::size_t n = std::min(pieceBytes_, bytes->size() - at);
  socket->write(bytes->data() + at, static_cast<qint64>(n));
  at += n;
  if (at >= bytes->size()) {
    *serverClosing = true;
    socket->disconnectFromHost();
    return;
  }
  // Each piece schedules the next with the new offset; the captured shared_ptr keeps the bytes
  // alive in between.
  QTimer::singleShot(toMs(piecePause_), server_.get(), [this, socket, serverClosing, bytes, at] {
    writePaced(socket, serverClosing, bytes, at);
  });
}

ThreadedHttpPeer::ThreadedHttpPeer(std::string head, std::string filler, std::size_t fillerBytes,
                                   Duration lifetime, Duration fillerPause)
    : head_(std::move(head)),
      filler_(std::move(filler)),
      fillerBytes_(fillerBytes),
      lifetime_(lifetime),
      fillerPause_(fillerPause) {
  // The listener binds to loopback on port 0, then getsockname reads back the port the OS picked.
  listener_ = openStreamSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ == kNoSocket ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // On any failure the socket is closed and the constructor throws before the thread exists.
    if (listener_ != kNoSocket) closeSocket(listener_);
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, once listener_ and port_ are set, since run() uses them.
  thread_ = std::thread([this] { run(); });
}

ThreadedHttpPeer::~ThreadedHttpPeer() {
  // run() sees stop_ within one 20 ms poll. The listener is closed only after join, because run()
  // polls it.
  stop_ = true;
  thread_.join();
  closeSocket(listener_);
}

std::string ThreadedHttpPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ThreadedHttpPeer::run() {
  const auto end = std::chrono::steady_clock::now() + lifetime_;
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    short revents = 0;
    // The 20 ms poll keeps stop_ and the lifetime checked even when no client connects.
    if (pollOne(listener_, POLLIN, 20, revents) <= 0) continue;
    const NativeSocket connection = acceptConnection(listener_);
    if (connection == kNoSocket) continue;
    // One connection at a time: the next accept waits until serve returns.
    serve(connection);
    // Reset, not a graceful close: what the client has not read yet is dropped.
    resetOnClose(connection);
    closeSocket(connection);
  }
}

void ThreadedHttpPeer::serve(NativeSocket connection) {
  // Each connection gets its own lifetime budget, counted from when serving it starts.
  const auto end = std::chrono::steady_clock::now() + lifetime_;
  auto alive = [&] { return !stop_ && std::chrono::steady_clock::now() < end; };
  // The request: its head, then as many body bytes as it announces.
  std::string request;
  // npos until the head is complete, then head + 4 + Content-Length; a 100-byte head with
  // Content-Length 20 needs 124 bytes.
  std::size_t needed = std::string::npos;
  while (alive() && request.size() < needed) {
    short revents = 0;
    if (pollOne(connection, POLLIN, 20, revents) <= 0) continue;
    char buffer[4096];
    const auto got = ::recv(connection, buffer, sizeof buffer, 0);
    // The client closed, or recv failed, before a full request arrived; run() still resets and
    // closes the connection.
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
    const auto headEnd = request.find("\r\n\r\n");
    if (needed == std::string::npos && headEnd != std::string::npos) {
      std::size_t length = 0;
      const auto head = lower(request.substr(0, headEnd));
      const auto at = head.find("\r\ncontent-length:");
      // 17 is the length of the searched text, so the number starts right after the colon, and
      // stoul skips the space. Matching the CRLF in front means only a line that starts with the
      // name counts.
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
      needed = headEnd + 4 + length;
    }
  }
  // A request cut short by stop_ or by the lifetime is not counted.
  if (!alive()) return;
  ++requestsRead_;

  // Then the reply, as fast as the client takes it.
  prepareToSend(connection);
  std::size_t sent = 0;
  auto sendAll = [&](const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (!alive()) return false;
      short revents = 0;
      if (pollOne(connection, POLLOUT, 20, revents) <= 0) continue;
      // An error or hang-up on the socket ends the reply.
      if (revents & (POLLERR | POLLHUP)) return false;
      const auto put = sendNow(connection, bytes.data() + done, bytes.size() - done);
      if (put < 0) {
        if (sendWouldBlock()) continue;
        return false;
      }
      done += static_cast<std::size_t>(put);
    }
    return true;
  };
  if (!sendAll(head_)) return;
  // Whole fillers are sent each time, so the total can pass fillerBytes: a 1000-byte filler with
  // fillerBytes 2500 sends 3000 bytes in three rounds.
  while (!filler_.empty() && sent < fillerBytes_) {
    if (fillerPause_ > Duration::zero()) {
      const auto resume = std::chrono::steady_clock::now() + fillerPause_;
      while (alive() && std::chrono::steady_clock::now() < resume) {
        // Sleeps in 5 ms steps, so stop_ or the lifetime cuts a pause short.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (!sendAll(filler_)) return;
    sent += filler_.size();
    // Atomic, because the test thread reads it while this thread serves.
    fillerBytesSent_ += filler_.size();
  }
}

std::optional<std::string> rangeReply(const RecordedHttpRequest& request,
                                      const std::string& content, const std::string& contentType,
                                      std::size_t servedUpTo) {
  const std::size_t size = content.size();
  std::size_t first = 0;
  // Without a Range header, the whole file is sent: from byte 0 through byte size - 1.
  std::size_t last = size - 1;
  bool partial = false;
  if (auto range = request.header("Range"); range && range->rfind("bytes=", 0) == 0) {
    const auto spec = range->substr(6);
    const auto dash = spec.find('-');
    // A spec without a dash, or a suffix range such as bytes=-500, is answered 416.
    if (dash == std::string::npos || dash == 0)
      return LocalHttpServer::reply(416, "Range Not Satisfiable", {}, "");
    first = static_cast<std::size_t>(std::stoull(spec.substr(0, dash)));
    // An end past the file is clipped to its last byte: bytes=100-5000 on a 1000-byte file gives
    // 100-999.
    if (dash + 1 < spec.size())
      last = std::min<std::size_t>(last, std::stoull(spec.substr(dash + 1)));
    if (first >= size || first > last) {
      return LocalHttpServer::reply(416, "Range Not Satisfiable",
                                    {{"Content-Range", "bytes */" + std::to_string(size)}}, "");
    }
    partial = true;
  }
  // An empty reply makes LocalHttpServer write nothing and close, which the client sees as a
  // hang-up; nullopt would instead keep the connection open and silent.
  if (first >= servedUpTo) return std::string();  // hang up without a reply
  const std::size_t length = last - first + 1;
  std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Content-Type: " + contentType + "\r\nAccept-Ranges: bytes\r\n";
  if (partial) {
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
            std::to_string(size) + "\r\n";
  }
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  if (request.method == "HEAD") return head;
  // Content-Length still announces the full range. With a 1000-byte file, bytes=100- and
  // servedUpTo 500, it says 900 but only bytes 100-499 follow.
  const std::size_t end = std::min(first + length, servedUpTo);
  return head + content.substr(first, end - first);
}

std::string wavTone(double seconds) {
  constexpr int kRate = 44100;
  constexpr int kChannels = 2;
  // Truncated toward zero: 0.5 s gives 22050 frames and 88200 data bytes.
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  const std::uint32_t dataBytes = frames * kChannels * 2;
  std::string out;
  auto put32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto put16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  // The RIFF size counts everything after this field: 36 header bytes plus the data, so the whole
  // file is 44 + dataBytes bytes long.
  put32(36 + dataBytes);
  out += "WAVEfmt ";
  // A 16-byte fmt chunk with format 1 (integer PCM), then a byte rate of 176400 and a block align
  // of 4 for 16-bit stereo.
  put32(16);
  put16(1);
  put16(kChannels);
  put32(kRate);
  put32(kRate * kChannels * 2);
  put16(kChannels * 2);
  put16(16);
  out += "data";
  put32(dataBytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // An amplitude of 8000 out of 32767 leaves headroom; both channels carry the same sample.
    const auto sample =
        static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * i / kRate));
    for (int c = 0; c < kChannels; ++c) put16(static_cast<std::uint16_t>(sample));
  }
  return out;
}

std::string oggTone(double seconds) {
  return encodedTone(seconds, "ogg");
}

std::string encodedTone(double seconds, const std::string& extension) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QString::fromStdString("tone." + extension));
  QProcess sox;
  // -n gives sox no input file. The synth effect makes a 440 Hz sine at a quarter of full volume,
  // and sox picks the encoder from the file's extension.
  sox.start("sox", {"-n", "-r", "44100", "-c", "2", path, "synth", QString::number(seconds), "sine",
                    "440", "vol", "0.25"});
  // Throws on a 20 s timeout, a crash or a non-zero exit, and also when sox cannot be started at
  // all.
  if (!sox.waitForFinished(20000) || sox.exitStatus() != QProcess::NormalExit ||
      sox.exitCode() != 0) {
    throw std::runtime_error("sox could not make a tone as " + extension);
  }
  // The file is read before dir's destructor removes the temporary folder on return.
  return readFile(path.toStdString());
}

QString nonAsciiTempTemplate() {
  // QTemporaryDir replaces the trailing XXXXXX with random characters.
  return QDir(QDir::tempPath()).filePath(QStringLiteral("Şube Müdürü-XXXXXX"));
}

void writeFile(const std::string& path, const std::string& bytes) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
          static_cast<qint64>(bytes.size())) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string readFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  // A missing or unreadable file gives "", the same as an empty one.
  if (!file.open(QIODevice::ReadOnly)) return "";
  return file.readAll().toStdString();
}

std::uint16_t refusedPort() {
  QTcpServer probe;
  // Port 0 gets a free port from the OS. Closing the probe leaves nothing listening there, so
  // connections to it are refused.
  probe.listen(QHostAddress::LocalHost, 0);
  const auto port = probe.serverPort();
  probe.close();
  return port;
}

LocalNtpResponder::LocalNtpResponder()
    : socket_(std::make_unique<QUdpSocket>()), otherSocket_(std::make_unique<QUdpSocket>()) {
  // Both sockets bind to ports the OS picks on loopback. Only socket_ receives; otherSocket_ only
  // sends answerFromOtherPort replies.
  if (!socket_->bind(QHostAddress::LocalHost, 0) || !otherSocket_->bind(QHostAddress::LocalHost, 0))
    throw std::runtime_error("cannot bind");
  QObject::connect(socket_.get(), &QUdpSocket::readyRead, socket_.get(), [this] { onReadyRead(); });
}

LocalNtpResponder::~LocalNtpResponder() = default;

std::uint16_t LocalNtpResponder::port() const {
  return socket_->localPort();
}

void LocalNtpResponder::onReadyRead() {
  while (socket_->hasPendingDatagrams()) {
    const QNetworkDatagram datagram = socket_->receiveDatagram();
    const QByteArray request = datagram.data();
    // Every datagram is recorded, even one too short to answer.
    requests_.push_back(request);
    // 48 bytes is the size of an NTP header; shorter requests get no reply.
    if (request.size() < 48) continue;
    const auto port = static_cast<quint16>(datagram.senderPort());
    // The junk datagram goes out at once, ahead of the real answer even when that answer is held.
    if (junkFirst_) reply(request, datagram.senderAddress(), port, *junkFirst_);
    if (hold_ > Duration::zero()) {
      // The receive stamp is taken now, so a held answer's receive and transmit stamps differ by
      // about hold_.
      const auto received = sntp::toNtpTimestamp(Scheduler::current().now() + clockOffset_);
      QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(hold_),
                         socket_.get(),
                         [this, request, to = datagram.senderAddress(), port, received] {
                           // The lambda holds its own copies of the request and the sender's
                           // address, so it does not depend on the datagram.
                           reply(request, to, port, mode_, received);
                         });
      continue;
    }
    reply(request, datagram.senderAddress(), port, mode_);
  }
}

void LocalNtpResponder::reply(const QByteArray& request, const QHostAddress& to, quint16 port,
                              Mode mode, std::optional<std::uint64_t> received) {
  // Silent sends nothing, whether it is the main mode or the junk mode.
  if (mode == Mode::silent) return;
  const auto serverNow = sntp::toNtpTimestamp(Scheduler::current().now() + clockOffset_);
  QByteArray reply(48, '\0');
  // Version 3, mode 4 (server); a client-mode echo or an unset clock where asked.
  reply[0] = static_cast<char>(mode == Mode::clientMode       ? 0x1B
                               : mode == Mode::unsynchronised ? 0xDC
                                                              : 0x1C);
  reply[1] = static_cast<char>(mode == Mode::stratum16 ? 16 : 2);
  auto put = [&reply](int at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) reply[at + i] = static_cast<char>((value >> (56 - 8 * i)) & 0xFF);
  };
  // The reply's originate stamp (bytes 24-31) echoes the request's transmit stamp (bytes 40-47);
  // wrongOriginate flips its lowest bit so the two no longer match.
  QByteArray originate = request.mid(40, 8);
  if (mode == Mode::wrongOriginate) originate[7] = static_cast<char>(originate[7] ^ 0x01);
  reply.replace(24, 8, originate);
  // The receive stamp goes at 32 and the transmit stamp at 40; without a hold, both equal
  // serverNow.
  put(32, received.value_or(serverNow));
  put(40, serverNow);
  // Cutting the reply to 40 bytes drops the transmit stamp and leaves it under the 48-byte
  // minimum.
  if (mode == Mode::shortReply) reply.truncate(40);
  auto& from = mode == Mode::answerFromOtherPort ? otherSocket_ : socket_;
  from->writeDatagram(reply, to, port);
}

}  // namespace tevano::testing
