#include "platform/qt/qt_http_client.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/qt/build_settings.h"
#include "platform/qt/content_coding.h"

namespace tevano {
namespace {

std::string toStd(const QByteArray& bytes) {
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QByteArray toBytes(const std::string& text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

bool holdsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The request body, readable once. Qt re-sends a request on its own when a connection drops
// before the reply starts; a body that cannot be rewound makes that resend fail instead, so each
// call reaches the server at most once.
class OneShotBody final : public QIODevice {
 public:
  OneShotBody(QByteArray bytes, QObject* parent) : QIODevice(parent), bytes_(std::move(bytes)) {
    open(QIODevice::ReadOnly);
  }

  bool isSequential() const override { return true; }
  bool reset() override { return false; }
  qint64 bytesAvailable() const override {
    return bytes_.size() - position_ + QIODevice::bytesAvailable();
  }
  bool atEnd() const override { return position_ >= bytes_.size() && QIODevice::atEnd(); }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 n = std::min(maxSize, bytes_.size() - position_);
    if (n <= 0) return position_ >= bytes_.size() ? -1 : 0;
    std::copy_n(bytes_.constData() + position_, n, data);
    position_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray bytes_;
  qint64 position_ = 0;
};

using Outcome = std::variant<HttpResponse, std::exception_ptr>;
using Deliver = std::function<void(Outcome)>;

// One request on a thread of its own. Its manager, reply and body never touch the loop thread:
// deleting a manager waits for Qt's worker thread, which a hostile peer can keep busy for
// seconds, and only this thread may wait for it.
class RequestRunner final : public QObject {
 public:
  RequestRunner(HttpRequest request, std::size_t limit, Deliver deliver)
      : request_(std::move(request)), limit_(limit), deliver_(std::move(deliver)) {}
  ~RequestRunner() override { teardown(); }

  void start() {
    QNetworkRequest qrequest(QUrl(QString::fromStdString(request_.url), QUrl::StrictMode));
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                          QNetworkRequest::ManualRedirectPolicy);
    qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                          QNetworkRequest::AlwaysNetwork);
    qrequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    qrequest.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    bool acceptEncoding = false;
    for (const auto& [name, value] : request_.headers) {
      qrequest.setRawHeader(toBytes(name), toBytes(value));
      acceptEncoding =
          acceptEncoding || toBytes(name).compare("Accept-Encoding", Qt::CaseInsensitive) == 0;
    }
    // Bodies are decoded here rather than by Qt, which takes truncated or corrupt data as good.
    if (!acceptEncoding) qrequest.setRawHeader("Accept-Encoding", "gzip, deflate, br");
    qrequest.setHeader(QNetworkRequest::ContentLengthHeader,
                       static_cast<qulonglong>(request_.body.size()));

    manager_ = new QNetworkAccessManager(this);
    manager_->setAutoDeleteReplies(false);  // the reply goes with its manager
    auto* body = new OneShotBody(toBytes(request_.body), manager_);
    reply_ = manager_->post(qrequest, body);
    connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { headersArrived(); });
    connect(reply_, &QNetworkReply::readyRead, this, [this] { bytesArrived(); });
    connect(reply_, &QNetworkReply::finished, this, [this] { finished(); });
  }

 private:
  void end(Outcome outcome) {
    if (ended_) return;
    ended_ = true;
    deliver_(std::move(outcome));
    // Later, not now: we may be inside a signal of the reply.
    QMetaObject::invokeMethod(
        this,
        [this] {
          teardown();
          QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
  }

  void failTransport(const std::string& why) {
    end(std::make_exception_ptr(HttpTransportError(why)));
  }

  std::string tooLarge() const {
    return "the reply is larger than " + std::to_string(limit_) + " bytes";
  }

  void teardown() {
    if (reply_) {
      disconnect(reply_, nullptr, this, nullptr);
      if (reply_->isRunning()) reply_->abort();
    }
    delete manager_;  // with the reply and the body
    manager_ = nullptr;
  }

  void headersArrived() {
    if (ended_ || !reply_) return;
    try {
      const auto length =
          content_coding::announcedLength(toStd(reply_->rawHeader("Content-Length")));
      if (length && *length > limit_) failTransport(tooLarge());
    } catch (...) {
      end(std::current_exception());
    }
  }

  void bytesArrived() {
    if (ended_ || !reply_) return;
    const QByteArray chunk = reply_->readAll();
    if (static_cast<std::size_t>(chunk.size()) > limit_ - body_.size()) {
      failTransport(tooLarge());
      return;
    }
    body_.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
  }

  void finished() {
    if (ended_ || !reply_) return;
    bytesArrived();
    if (ended_) return;
    QNetworkReply& r = *reply_;
    auto status = r.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Codes below 200 are failures of the network; from 200 on Qt reports the HTTP status as an
    // error too, but then the reply is complete and is the answer. No proxy is in use, so a
    // proxy-authentication status is the server's answer as well.
    const auto error = r.error();
    const bool statusError = error == QNetworkReply::ProxyAuthenticationRequiredError &&
                             status.isValid() && status.toInt() == 407;
    const bool transportFailure =
        error != QNetworkReply::NoError && !statusError &&
        (error < QNetworkReply::ContentAccessDenied ||
         error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::ProtocolFailure);
    if (transportFailure || !status.isValid()) {
      auto message = r.errorString().toStdString();
      if (message.empty()) message = "no HTTP reply";
      failTransport(message);
      return;
    }
    HttpResponse response;
    response.status = status.toInt();
    try {
      // A body shorter or longer than announced is a broken transfer, whatever Qt made of it.
      const auto length = content_coding::announcedLength(toStd(r.rawHeader("Content-Length")));
      const bool mayHaveBody =
          response.status >= 200 && response.status != 204 && response.status != 304;
      if (length && mayHaveBody && *length != body_.size()) {
        throw HttpTransportError("the reply body does not have the length announced");
      }
      response.body =
          content_coding::decode(toStd(r.rawHeader("Content-Encoding")), std::move(body_), limit_);
    } catch (...) {
      end(std::current_exception());
      return;
    }
    for (const auto& [name, value] : r.rawHeaderPairs()) {
      response.headers.emplace_back(toStd(name), toStd(value));
    }
    end(std::move(response));
  }

  HttpRequest request_;
  std::size_t limit_;
  Deliver deliver_;
  QNetworkAccessManager* manager_ = nullptr;
  QPointer<QNetworkReply> reply_;
  std::string body_;  // as received, before any content decoding
  bool ended_ = false;
};

class RequestThread final : public QThread {
 public:
  RequestThread(HttpRequest request, std::size_t limit, Deliver deliver)
      : request_(std::move(request)), limit_(limit), deliver_(std::move(deliver)) {}

 protected:
  void run() override {
    RequestRunner runner(std::move(request_), limit_, std::move(deliver_));
    runner.start();
    exec();
  }  // the runner goes here, on this thread, however long its manager takes

 private:
  HttpRequest request_;
  std::size_t limit_;
  Deliver deliver_;
};

// Request threads not yet deleted; touched on the application thread only. Those still running
// when the application ends are stopped and waited for then.
std::vector<QPointer<QThread>>& requestThreads() {
  static std::vector<QPointer<QThread>> threads;
  return threads;
}

bool stopAtExitRegistered = false;

void stopRequestThreads() {
  stopAtExitRegistered = false;
  for (auto& thread : requestThreads()) {
    if (!thread) continue;
    thread->quit();
    if (thread->wait(QDeadlineTimer(10'000))) delete thread.data();
  }
  requestThreads().clear();
}

}  // namespace

namespace detail {

// One request in flight, as the loop sees it. Whichever comes first ends it: the outcome from
// the request thread or the deadline; ending it early stops the request thread.
struct HttpExchange {
  Completer<HttpResponse> done;
  QPointer<QThread> thread;
  Timer deadline;
  std::shared_ptr<HttpExchange> self;  // kept until it ends, on this thread only

  void fail(std::exception_ptr failure) {
    if (done.isCompleted()) return;
    auto keep = std::move(self);
    deadline.cancel();
    if (thread) thread->quit();
    done.completeError(std::move(failure));
  }

  void settle(Outcome outcome) {
    if (done.isCompleted()) return;
    auto keep = std::move(self);
    deadline.cancel();
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
      done.completeError(*failure);
    } else {
      done.complete(std::get<HttpResponse>(std::move(outcome)));
    }
  }
};

}  // namespace detail

QtHttpClient::QtHttpClient() : QtHttpClient(build_settings::kHttpReplyLimitBytes) {}

QtHttpClient::QtHttpClient(std::size_t replyLimitBytes) : replyLimitBytes_(replyLimitBytes) {}

QtHttpClient::~QtHttpClient() {
  for (auto& weak : open_) {
    if (auto exchange = weak.lock()) {
      exchange->fail(std::make_exception_ptr(HttpTransportError("the HTTP client was closed")));
    }
  }
}

Task<HttpResponse> QtHttpClient::post(HttpRequest request) {
  QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) {
    return Task<HttpResponse>::failure(
        std::make_exception_ptr(HttpTransportError("invalid URL: " + request.url)));
  }
  // A line break would end the header early and start another; say which header, never its value.
  for (const auto& [name, value] : request.headers) {
    if (holdsLineBreak(name)) {
      return Task<HttpResponse>::failure(
          std::make_exception_ptr(HttpTransportError("a request header name holds a line break")));
    }
    if (holdsLineBreak(value)) {
      return Task<HttpResponse>::failure(std::make_exception_ptr(
          HttpTransportError("the request header " + name + " holds a line break")));
    }
  }

  std::erase_if(open_, [](const auto& weak) { return weak.expired(); });
  auto exchange = std::make_shared<detail::HttpExchange>();
  exchange->self = exchange;
  open_.push_back(exchange);
  auto task = exchange->done.task();

  if (request.timeout > Duration::zero()) {
    exchange->deadline = Timer::start(request.timeout, [exchange] {
      exchange->fail(std::make_exception_ptr(HttpTimeoutError("no complete reply in time")));
    });
  }

  // The outcome crosses to the application thread as a queued call; an exchange that has ended
  // (or a client that has gone) by then is not there to take it.
  Deliver deliver = [weak = std::weak_ptr<detail::HttpExchange>(exchange)](Outcome outcome) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, outcome = std::move(outcome)]() mutable {
          if (auto alive = weak.lock()) alive->settle(std::move(outcome));
        },
        Qt::QueuedConnection);
  };
  auto* thread = new RequestThread(std::move(request), replyLimitBytes_, std::move(deliver));
  thread->setObjectName("HTTP request");
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  if (!stopAtExitRegistered) {
    qAddPostRoutine(stopRequestThreads);
    stopAtExitRegistered = true;
  }
  auto& threads = requestThreads();
  std::erase_if(threads, [](const auto& t) { return t.isNull(); });
  threads.emplace_back(thread);
  exchange->thread = thread;
  thread->start();
  return task;
}

}  // namespace tevano
