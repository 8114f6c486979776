#include "platform/qt/qt_media_cache.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include "base/log.h"
#include "platform/qt/arriving_bytes.h"
#include "platform/qt/build_settings.h"
#include "platform/qt/content_coding.h"

namespace tevano {
namespace {

constexpr const char* kMediaSuffix = ".media";
constexpr const char* kKeySuffix = ".key";

QString hashOf(const std::string& key) {
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray(key.data(), static_cast<qsizetype>(key.size())),
                               QCryptographicHash::Sha256)
          .toHex());
}

QString keyPathOf(const QString& mediaPath) {
  return mediaPath.chopped(static_cast<qsizetype>(std::char_traits<char>::length(kMediaSuffix))) +
         kKeySuffix;
}

// How much of a reply Qt may hold before we have taken it; the rest waits in the socket.
constexpr qint64 kReadBufferBytes = 256 * 1024;

// The record beside an entry: its length in decimal on the first line, then the key. A file
// without that first line (the bare key, as earlier versions wrote it) records nothing.
QByteArray recordOf(std::uint64_t length, const std::string& key) {
  return QByteArray::number(static_cast<qulonglong>(length)) + '\n' +
         QByteArray(key.data(), static_cast<qsizetype>(key.size()));
}

// The length the record gives for `key`, or nullopt when it is for another key or no record.
std::optional<std::uint64_t> recordedLength(const QByteArray& record, const std::string& key) {
  const auto newline = record.indexOf('\n');
  if (newline <= 0 || newline > 20) return std::nullopt;
  const QByteArray digits = record.left(newline);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (record.mid(newline + 1) != QByteArray(key.data(), static_cast<qsizetype>(key.size()))) {
    return std::nullopt;
  }
  bool ok = false;
  const auto length = digits.toULongLong(&ok);
  if (!ok) return std::nullopt;
  return length;
}

// The folder and what leads to it; the folder itself is made for this user alone, since what
// is played there is nobody else's business.
void makeFolder(const QString& folder) {
  if (QFileInfo(folder).exists()) return;
  QDir().mkpath(QFileInfo(folder).absolutePath());
  QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool folderWritable(const QString& folder) {
  const QFileInfo info(folder);
  return info.isDir() && info.isWritable();
}

std::exception_ptr cacheError(const std::string& what) {
  return std::make_exception_ptr(MediaCacheError("media download: " + what));
}

// The disk refused what came (full, read-only, gone): the player streams every time from then
// on, so it is said once per refused download, with the system's reason and without the link.
std::exception_ptr refusedByDisk(const QString& reason,
                                 const std::string& what = "cannot write the cache file") {
  debugLog("[Cache] cannot store a download, it streams instead: " + reason.toStdString());
  return cacheError(what);
}

// Marks an entry as played now: its modification time. On Windows libstdc++ sets and reads file
// times to the whole second only, and takes a narrow path in the ANSI code page rather than
// UTF-8; the file is opened for its attributes alone, so a player reading it is no hindrance.
void markPlayed(const QString& path) {
#ifdef Q_OS_WIN
  const HANDLE file =
      ::CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                    FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  ::SetFileTime(file, nullptr, nullptr, &now);
  ::CloseHandle(file);
#else
  std::error_code ec;
  std::filesystem::last_write_time(path.toStdString(),
                                   std::filesystem::file_time_type::clock::now(), ec);
#endif
}

// Least recently played first, until the folder's entries fit in `maxBytes`; `keep` stays.
void evict(const QString& folder, std::uint64_t maxBytes, const QString& keep) {
  struct Entry {
    QString path;
    qint64 played;  // milliseconds since the epoch
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  const QFileInfoList found = QDir(folder).entryInfoList({QStringLiteral("*") + kMediaSuffix},
                                                         QDir::Files | QDir::Hidden | QDir::System);
  for (const QFileInfo& item : found) {
    const auto size = static_cast<std::uint64_t>(item.size());
    entries.push_back(
        Entry{item.absoluteFilePath(), item.lastModified().toMSecsSinceEpoch(), size});
    total += size;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.played < b.played; });
  const QString kept = QFileInfo(keep).absoluteFilePath();
  for (const auto& entry : entries) {
    if (total <= maxBytes) break;
    if (entry.path == kept) continue;
    if (QFile::remove(entry.path)) total -= entry.size;
    QFile::remove(keyPathOf(entry.path));
  }
}

}  // namespace

namespace detail {

// One download in flight: the reply streams into a temporary file that becomes the entry only
// when it is complete. Whichever ends it first (finish, failure, the cache going) tears down
// the manager so nothing arrives afterwards; dropping the unfinished QSaveFile removes its
// temporary file. Players that share it hold its bytes as they come (the tap), which end by
// the reply alone: a body that came whole is whole for them, whether or not it can be stored.
struct MediaDownload : std::enable_shared_from_this<MediaDownload> {
  Completer<CachedMediaFile> done;
  std::string url;
  std::weak_ptr<ArrivingBytes> tap;
  bool shareable = true;  // false once a tap ended short: a later player gets its own request
  QPointer<QNetworkAccessManager> manager;
  QPointer<QNetworkReply> reply;
  std::unique_ptr<QSaveFile> file;
  std::string key;
  QString mediaPath;
  QString folder;
  std::uint64_t maxBytes = 0;
  std::uint64_t written = 0;
  Duration stallTimeout{};
  Timer stall;    // restarted by every byte that comes
  Timer overall;  // the whole download

  void start(Duration downloadTimeout) {
    std::weak_ptr<MediaDownload> weak = shared_from_this();
    overall = Timer::start(downloadTimeout, [weak] {
      if (auto job = weak.lock()) {
        job->fail(cacheError("not complete in time"), media_bytes_failure::kTooLong);
      }
    });
    armStall();
  }

  void armStall() {
    stall.cancel();
    std::weak_ptr<MediaDownload> weak = shared_from_this();
    stall = Timer::start(stallTimeout, [weak] {
      if (auto job = weak.lock()) {
        job->fail(cacheError("no data in time"), media_bytes_failure::kStalled);
      }
    });
  }

  void end() {
    stall.cancel();
    overall.cancel();
    if (reply) {
      QObject::disconnect(reply, nullptr, nullptr, nullptr);
      if (reply->isRunning()) reply->abort();
    }
    if (manager) manager->deleteLater();  // we may be inside a signal of its reply
    manager.clear();
    reply.clear();
    if (file) file->cancelWriting();
    file.reset();
  }

  // `why` is what the players sharing the download are told.
  void fail(std::exception_ptr failure, const char* why = media_bytes_failure::kBrokeOff) {
    if (done.isCompleted()) return;
    auto completer = done;
    if (auto bytes = tap.lock()) bytes->fail(why);
    end();
    completer.completeError(std::move(failure));
  }

  // The length the reply announces; every copy of the header must agree (Qt would take the
  // first and stop there). Throws for copies that differ.
  std::optional<std::uint64_t> declaredLength() const {
    const QByteArray value = reply->rawHeader("Content-Length");
    return content_coding::announcedLength(
        std::string_view(value.constData(), static_cast<std::size_t>(value.size())));
  }

  void headersArrived() {
    if (done.isCompleted() || !reply) return;
    try {
      if (auto length = declaredLength(); length && *length > maxBytes) {
        fail(cacheError("larger than the cache"), media_bytes_failure::kTooLarge);
        return;
      }
    } catch (...) {
      fail(cacheError("the server gave lengths that differ"), media_bytes_failure::kLengthsDiffer);
      return;
    }
    if (auto bytes = tap.lock()) beginTap(*bytes);
    armStall();
  }

  // The tap joined after `bytes.first()` bytes of the body had been stored.
  void beginTap(ArrivingBytes& bytes) {
    if (!bytes.begun()) beginWithReply(bytes, *reply, 0, bytes.first());
  }

  // A player's bytes from `from` on, when this download has them or soon will.
  std::shared_ptr<MediaBytes> share(std::int64_t from, DownloadLimits limits) {
    if (done.isCompleted() || !reply || !shareable) return nullptr;
    if (auto bytes = tap.lock(); bytes && !bytes->ended()) {
      if (from < bytes->first() || from > bytes->end() + QtMediaCache::kShareAhead) return nullptr;
      return bytes->hold();
    }
    // A new tap keeps what comes from now on; what came before went to the file alone.
    const auto at = static_cast<std::int64_t>(written);
    if (from < at || from > at + QtMediaCache::kShareAhead) return nullptr;
    auto bytes = ArrivingBytes::create(at, limits);
    std::weak_ptr<MediaDownload> weak = shared_from_this();
    bytes->setStopper([weak] {
      if (auto job = weak.lock()) job->shareable = false;
    });
    tap = bytes;
    beginTap(*bytes);
    return bytes->hold();
  }

  // The bound holds while the bytes come: a body without a length, or an endless one, ends here.
  void received() {
    if (done.isCompleted() || !reply || !file) return;
    const QByteArray bytes = reply->readAll();
    if (bytes.isEmpty()) return;
    if (static_cast<std::uint64_t>(bytes.size()) > maxBytes - written) {
      fail(cacheError("larger than the cache"), media_bytes_failure::kTooLarge);
      return;
    }
    if (file->write(bytes) != bytes.size()) {
      fail(refusedByDisk(file->errorString()));
      return;
    }
    written += static_cast<std::uint64_t>(bytes.size());
    if (auto tapped = tap.lock()) {
      beginTap(*tapped);
      tapped->append(bytes);
    }
    armStall();
  }

  void finished() {
    if (done.isCompleted() || !reply) return;
    received();
    if (done.isCompleted()) return;
    if (auto bytes = tap.lock()) endWithReply(*bytes, *reply, 0, bytes->first());
    // Texts built from the status alone: Qt's own error text would carry the signed URL.
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() != QNetworkReply::NoError && !status.isValid()) {
      fail(cacheError("network error " + std::to_string(static_cast<int>(reply->error()))));
      return;
    }
    if (!status.isValid() || status.toInt() != 200) {
      fail(cacheError("HTTP status " + std::to_string(status.toInt())));
      return;
    }
    std::optional<std::uint64_t> length;
    try {
      length = declaredLength();
    } catch (...) {
      fail(cacheError("the server gave lengths that differ"));
      return;
    }
    if (!length) {
      fail(cacheError("the server gave no length"));
      return;
    }
    if (*length != written || reply->error() != QNetworkReply::NoError) {
      fail(cacheError("incomplete: " + std::to_string(written) + " of " + std::to_string(*length) +
                      " bytes"));
      return;
    }
    if (written > maxBytes) {
      fail(cacheError("larger than the cache"));
      return;
    }
    // The record first: until the file is renamed into place, the record's length does not
    // match what is there, so nothing half-stored is served.
    QSaveFile keyFile(keyPathOf(mediaPath));
    const QByteArray record = recordOf(written, key);
    if (!keyFile.open(QIODevice::WriteOnly) || keyFile.write(record) != record.size() ||
        !keyFile.commit()) {
      fail(refusedByDisk(keyFile.errorString()));
      return;
    }
    if (!file->commit()) {
      const QString reason = file->errorString();
      file.reset();
      fail(refusedByDisk(reason));
      return;
    }
    file.reset();
    evict(folder, maxBytes, mediaPath);
    auto completer = done;
    end();
    completer.complete(CachedMediaFile{mediaPath.toStdString()});
  }
};

}  // namespace detail

std::string QtMediaCache::defaultFolder() {
  return (QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/media").toStdString();
}

std::uint64_t QtMediaCache::defaultMaxBytes() {
  return build_settings::kMediaCacheMaxBytes;
}

QtMediaCache::QtMediaCache(Options options)
    : options_(std::move(options)), owner_(std::make_unique<QObject>()) {
  makeFolder(QString::fromStdString(options_.folder));
}

QtMediaCache::~QtMediaCache() {
  for (auto& weak : open_) {
    if (auto job = weak.lock()) {
      job->fail(cacheError("the media cache was closed"), media_bytes_failure::kStopped);
    }
  }
}

std::string QtMediaCache::pathFor(const std::string& key) const {
  return (QString::fromStdString(options_.folder) + "/" + hashOf(key) + kMediaSuffix).toStdString();
}

Task<std::optional<CachedMediaFile>> QtMediaCache::fileFor(std::string key) {
  const QString folder = QString::fromStdString(options_.folder);
  const QString mediaPath = QString::fromStdString(pathFor(key));
  if (!folderWritable(folder) || !QFileInfo(mediaPath).isFile()) {
    return Task<std::optional<CachedMediaFile>>::ready(std::nullopt);
  }
  // A file whose length is not the one recorded was cut or changed after it was stored; one
  // without a record is from an earlier version and is downloaded again.
  QFile keyFile(keyPathOf(mediaPath));
  if (!keyFile.open(QIODevice::ReadOnly)) {
    return Task<std::optional<CachedMediaFile>>::ready(std::nullopt);
  }
  const auto length = recordedLength(keyFile.read(64 * 1024), key);
  if (!length || static_cast<std::uint64_t>(QFileInfo(mediaPath).size()) != *length) {
    return Task<std::optional<CachedMediaFile>>::ready(std::nullopt);
  }
  // The play that asked marks the entry as recently played.
  markPlayed(mediaPath);
  return Task<std::optional<CachedMediaFile>>::ready(CachedMediaFile{mediaPath.toStdString()});
}

Task<CachedMediaFile> QtMediaCache::download(std::string url, std::string key) {
  const QUrl qurl(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = qurl.scheme().toLower();
  if (!qurl.isValid() || (scheme != "http" && scheme != "https")) {
    return Task<CachedMediaFile>::failure(cacheError("not an http or https URL"));
  }
  const QString folder = QString::fromStdString(options_.folder);
  makeFolder(folder);
  if (!folderWritable(folder)) {
    return Task<CachedMediaFile>::failure(
        refusedByDisk(QStringLiteral("the folder %1 cannot be written").arg(folder),
                      "the cache folder cannot be written"));
  }

  std::erase_if(open_, [](const auto& weak) { return weak.expired(); });
  auto job = std::make_shared<detail::MediaDownload>();
  job->url = url;
  job->key = std::move(key);
  job->mediaPath = QString::fromStdString(pathFor(job->key));
  job->folder = folder;
  job->maxBytes = options_.maxBytes;
  job->stallTimeout = options_.stallTimeout;
  job->file = std::make_unique<QSaveFile>(job->mediaPath);
  if (!job->file->open(QIODevice::WriteOnly)) {
    return Task<CachedMediaFile>::failure(refusedByDisk(job->file->errorString()));
  }
  open_.push_back(job);
  auto task = job->done.task();

  QNetworkRequest request(qurl);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

  auto* manager = new QNetworkAccessManager(owner_.get());
  manager->setAutoDeleteReplies(false);  // the reply goes with its manager
  job->manager = manager;
  QNetworkReply* reply = manager->get(request);
  reply->setReadBufferSize(kReadBufferBytes);
  job->reply = reply;
  QObject::connect(reply, &QNetworkReply::metaDataChanged, manager,
                   [job] { job->headersArrived(); });
  QObject::connect(reply, &QNetworkReply::readyRead, manager, [job] { job->received(); });
  QObject::connect(reply, &QNetworkReply::finished, manager, [job] { job->finished(); });
  job->start(options_.downloadTimeout);
  return task;
}

std::shared_ptr<MediaBytes> QtMediaCache::shareDownload(const std::string& url,
                                                        std::int64_t from, DownloadLimits limits) {
  for (const auto& weak : open_) {
    auto job = weak.lock();
    if (!job || job->url != url) continue;
    if (auto bytes = job->share(from, limits)) return bytes;
  }
  return nullptr;
}

}  // namespace tevano
