#include "platform/qt/qt_media_bytes.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <array>
#include <utility>

#include "base/async/scheduler.h"
#include "base/log.h"
#include "platform/qt/arriving_bytes.h"
#include "platform/qt/qt_media_cache.h"

namespace tevano {
namespace {

// How much of a reply Qt may hold before we have taken it; the rest waits in the socket.
constexpr qint64 kReadBufferBytes = 256 * 1024;

// One GET of its own, owned by the bytes it feeds: it ends when they go. Its reply's signals
// reach it only until it stops.
class HttpFetch {
 public:
  HttpFetch(ArrivingBytes* bytes, std::int64_t from) : bytes_(bytes), from_(from) {}
  ~HttpFetch() {
    for (auto& connection : connections_) QObject::disconnect(connection);
    // Deleting the reply with its manager aborts it. The bytes go only when their last holder
    // lets go, which no signal of this reply does.
    manager_.reset();
  }
  HttpFetch(const HttpFetch&) = delete;
  HttpFetch& operator=(const HttpFetch&) = delete;

  void start(const QUrl& url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Offsets are the media's own: a compressed body would shift them.
    request.setRawHeader("Accept-Encoding", "identity");
    if (from_ > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(from_) + "-");
    manager_ = std::make_unique<QNetworkAccessManager>();
    reply_ = manager_->get(request);
    reply_->setReadBufferSize(kReadBufferBytes);
    connections_ = {
        QObject::connect(reply_, &QNetworkReply::metaDataChanged, manager_.get(),
                         [this] { beginWithReply(*bytes_, *reply_, from_); }),
        QObject::connect(reply_, &QNetworkReply::readyRead, manager_.get(),
                         [this] { received(); }),
        QObject::connect(reply_, &QNetworkReply::finished, manager_.get(),
                         [this] { finished(); }),
    };
  }

  // Called from inside the reply's own signals too, where Qt still has work to do on it (a
  // refusal's error comes right after its headers): the abort waits for the next turn.
  void stop() {
    for (auto& connection : connections_) QObject::disconnect(connection);
    Scheduler::current().postMicrotask([reply = reply_] {
      if (reply && reply->isRunning()) reply->abort();
    });
  }

 private:
  void received() {
    beginWithReply(*bytes_, *reply_, from_);
    // A refused reply's body is not the media: it is left unread.
    if (!bytes_->accepting()) return;
    bytes_->append(reply_->readAll());
  }

  void finished() {
    received();
    endWithReply(*bytes_, *reply_, from_);
  }

  ArrivingBytes* bytes_;
  std::int64_t from_;
  std::unique_ptr<QNetworkAccessManager> manager_;
  QPointer<QNetworkReply> reply_;  // a child of the manager
  std::array<QMetaObject::Connection, 3> connections_;
};

bool isWebUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https");
}

}  // namespace

std::shared_ptr<FileMediaBytes> FileMediaBytes::open(const std::string& path) {
  auto bytes = std::make_shared<FileMediaBytes>(Token{});
  // The text names no path: it may hold the user's name.
  const QString name = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
  auto file = std::make_unique<QFile>(name);
  if (!QFileInfo(name).isFile()) {
    bytes->failure_ = "medya dosyası bulunamadı";
  } else if (!file->open(QIODevice::ReadOnly)) {
    bytes->failure_ = "medya dosyası okunamıyor";
  } else {
    bytes->length_ = file->size();
    bytes->file_ = std::move(file);
  }
  if (!bytes->failure_.empty()) debugLog("Media bytes: " + bytes->failure_);
  // Everything has come at once; a listener set right after this learns of it on a later turn.
  Scheduler::current().postMicrotask([weak = std::weak_ptr<FileMediaBytes>(bytes)] {
    auto self = weak.lock();
    if (!self || !self->listener_) return;
    auto listener = self->listener_;
    listener();
  });
  return bytes;
}

FileMediaBytes::FileMediaBytes(Token) {}

FileMediaBytes::~FileMediaBytes() = default;

std::size_t FileMediaBytes::read(std::int64_t at, char* to, std::size_t size) {
  if (!file_ || at < 0 || at >= *length_ || size == 0) return 0;
  const auto wanted = std::min<std::int64_t>(static_cast<std::int64_t>(size), *length_ - at);
  if (!file_->seek(at)) return 0;
  const qint64 got = file_->read(to, wanted);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::shared_ptr<MediaBytes> HttpMediaBytes::open(const std::string& url, std::int64_t from,
                                                 DownloadLimits limits) {
  const QUrl qurl(QString::fromStdString(url), QUrl::StrictMode);
  from = std::max<std::int64_t>(from, 0);
  if (!isWebUrl(qurl)) return ArrivingBytes::failed(from, "http veya https bağlantısı değil");
  auto bytes = ArrivingBytes::create(from, limits);
  auto fetch = std::make_shared<HttpFetch>(bytes.get(), from);
  bytes->setStopper([raw = fetch.get()] { raw->stop(); });
  bytes->keep(fetch);
  fetch->start(qurl);
  return bytes->hold();
}

QtMediaBytesOpener::QtMediaBytesOpener(std::shared_ptr<QtMediaCache> cache, DownloadLimits limits)
    : cache_(std::move(cache)), limits_(limits) {}

QtMediaBytesOpener::~QtMediaBytesOpener() = default;

std::shared_ptr<MediaBytes> QtMediaBytesOpener::open(const MediaSource& source,
                                                     std::int64_t from) {
  if (source.kind == MediaSource::Kind::file) return FileMediaBytes::open(source.location);
  from = std::max<std::int64_t>(from, 0);
  if (cache_) {
    if (auto shared = cache_->shareDownload(source.location, from, limits_)) return shared;
  }
  return HttpMediaBytes::open(source.location, from, limits_);
}

}  // namespace tevano
