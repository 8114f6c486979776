#include "platform/qt/qt_http_client.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <exception>
#include <string>
#include <utility>

namespace tevano {
namespace {

std::string toStd(const QByteArray& bytes) {
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QByteArray toBytes(const std::string& text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

namespace detail {

// One request in flight. Shared by the reply's connection and the deadline; whichever comes
// first ends it, and ending it tears down the manager so nothing arrives afterwards.
struct HttpExchange {
  Completer<HttpResponse> done;
  QPointer<QNetworkAccessManager> manager;
  QPointer<QNetworkReply> reply;
  Timer deadline;

  void end() {
    deadline.cancel();
    if (reply) {
      QObject::disconnect(reply, nullptr, nullptr, nullptr);
      if (reply->isRunning()) reply->abort();
    }
    // Later, not now: we may be inside a signal of the reply.
    if (manager) manager->deleteLater();
    manager.clear();
    reply.clear();
  }

  void fail(std::exception_ptr failure) {
    if (done.isCompleted()) return;
    auto completer = done;
    end();
    completer.completeError(std::move(failure));
  }

  void finished() {
    if (done.isCompleted() || !reply) return;
    QNetworkReply& r = *reply;
    auto status = r.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Codes below 200 are failures of the network or a proxy; from 200 on Qt reports the
    // HTTP status as an error too, but then the reply is complete and is the answer.
    const bool transportFailure =
        r.error() != QNetworkReply::NoError && (r.error() < QNetworkReply::ContentAccessDenied ||
                                                r.error() == QNetworkReply::ProtocolUnknownError ||
                                                r.error() == QNetworkReply::ProtocolFailure);
    if (transportFailure || !status.isValid()) {
      auto message = r.errorString().toStdString();
      if (message.empty()) message = "no HTTP reply";
      fail(std::make_exception_ptr(HttpTransportError(message)));
      return;
    }
    HttpResponse response;
    response.status = status.toInt();
    for (const auto& [name, value] : r.rawHeaderPairs()) {
      response.headers.emplace_back(toStd(name), toStd(value));
    }
    response.body = toStd(r.readAll());
    auto completer = done;
    end();
    completer.complete(std::move(response));
  }
};

}  // namespace detail

QtHttpClient::QtHttpClient() : owner_(std::make_unique<QObject>()) {}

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

  std::erase_if(open_, [](const auto& weak) { return weak.expired(); });
  auto exchange = std::make_shared<detail::HttpExchange>();
  open_.push_back(exchange);
  auto task = exchange->done.task();

  QNetworkRequest qrequest(url);
  qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                        QNetworkRequest::ManualRedirectPolicy);
  qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  qrequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  for (const auto& [name, value] : request.headers) {
    qrequest.setRawHeader(toBytes(name), toBytes(value));
  }

  auto* manager = new QNetworkAccessManager(owner_.get());
  manager->setAutoDeleteReplies(false);  // the reply goes with its manager
  exchange->manager = manager;

  if (request.timeout > Duration::zero()) {
    exchange->deadline = Timer::start(request.timeout, [exchange] {
      exchange->fail(std::make_exception_ptr(HttpTimeoutError("no complete reply in time")));
    });
  }

  QNetworkReply* reply = manager->post(qrequest, toBytes(request.body));
  exchange->reply = reply;
  QObject::connect(reply, &QNetworkReply::finished, manager, [exchange] { exchange->finished(); });
  return task;
}

}  // namespace tevano
