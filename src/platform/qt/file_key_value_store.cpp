#include "platform/qt/file_key_value_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtGlobal>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tevano {
namespace {

constexpr int kReadAttempts = 3;
constexpr auto kReadRetryPause = std::chrono::milliseconds(20);

QString qpath(const std::string& path) {
  return QString::fromStdString(path);
}

// Makes the rename of a file into `folder` survive a power cut (POSIX needs the folder synced).
void syncFolder([[maybe_unused]] const QString& folder) {
#ifndef Q_OS_WIN
  int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#endif
}

// Moves an unreadable file out of the way, keeping it for whoever wants to look at it.
void keepAside(const QString& path) {
  const QString stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd'T'HHmmss'Z'");
  QString aside = path + ".corrupt-" + stamp;
  for (int n = 1; QFileInfo::exists(aside); ++n) {
    aside = path + ".corrupt-" + stamp + "-" + QString::number(n);
  }
  if (QFile::rename(path, aside)) {
    debugLog("Key-value store: unreadable file kept as " + aside.toStdString());
  } else {
    debugLog("Key-value store: unreadable file could not be moved aside: " + path.toStdString());
  }
}

// Takes the group's and others' access away from the folder (0700) and the file (0600) when they
// are this user's. A shared folder (sticky, like /tmp) named as the store's folder is left as it
// is: the file's own mode protects the texts there.
void restrictModes([[maybe_unused]] const QString& folder, [[maybe_unused]] const QString& file) {
#ifndef Q_OS_WIN
  const auto restrict = [](const QString& path, bool isFolder) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0 || info.st_uid != ::geteuid()) return;
    if (isFolder ? !S_ISDIR(info.st_mode) || (info.st_mode & S_ISVTX) : !S_ISREG(info.st_mode)) {
      return;
    }
    const mode_t wanted = info.st_mode & (isFolder ? 0700 : 0600);
    if ((info.st_mode & 07777) == wanted) return;
    if (::chmod(name.constData(), wanted) != 0) {
      debugLog("Key-value store: cannot restrict the mode of " + path.toStdString());
    }
  };
  restrict(folder, true);
  restrict(file, false);
#endif
}

// The folder and any missing parents; the folder itself is made for the owner only.
void makeFolder(const QString& folder) {
  const QFileInfo info(folder);
  if (info.isDir()) return;
  const QString parent = info.absolutePath();
  if (!QDir().mkpath(parent) ||
      (!QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
       !QFileInfo(folder).isDir())) {
    throw KeyValueStoreError("cannot create the folder " + folder.toStdString());
  }
}

}  // namespace

FileKeyValueStore::FileKeyValueStore() : FileKeyValueStore(defaultFilePath()) {}

FileKeyValueStore::FileKeyValueStore(std::string filePath) : filePath_(std::move(filePath)) {}

std::string FileKeyValueStore::defaultFilePath() {
#ifdef Q_OS_WIN
  // The device's identity belongs to this PC: the local application data, not the roaming
  // profile that follows the user to other PCs.
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
#else
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
#endif
  if (folder.isEmpty()) return {};
  return QDir(folder).filePath("store.json").toStdString();
}

void FileKeyValueStore::prepare() {
  const QString path = qpath(filePath_);
  if (path.isEmpty()) throw KeyValueStoreError("the key-value store has no file");
  const QString folder = QFileInfo(path).absolutePath();
  makeFolder(folder);
  restrictModes(folder, path);
  QTemporaryFile probe(QDir(folder).filePath("store.json.probe-XXXXXX"));
  if (!probe.open()) {
    throw KeyValueStoreError("cannot write in the folder " + folder.toStdString() + ": " +
                             probe.errorString().toStdString());
  }
}

void FileKeyValueStore::load() {
  if (loaded_) return;
  const QString path = qpath(filePath_);
  if (path.isEmpty() || !QFileInfo::exists(path)) {
    loaded_ = true;
    return;
  }
  const QFileInfo info(path);
  restrictModes(info.absolutePath(), path);
  if (!info.isFile()) {
    keepAside(path);
    loaded_ = true;
    return;
  }
  // Not ours, or grown beyond what the store writes: set aside unread, so a start-up never
  // reads and parses a file of any size.
  if (info.size() > kMaxFileBytes) {
    debugLog("Key-value store: the file is larger than " + std::to_string(kMaxFileBytes) +
             " bytes");
    keepAside(path);
    loaded_ = true;
    return;
  }

  // Only a file read whole that does not parse is corrupt. Failing to open or read it (no free
  // descriptor, a disk that hiccups) says nothing about its content: try again briefly, then fail
  // this call and leave the file for a later one.
  QByteArray bytes;
  QString why;
  for (int attempt = 1;; ++attempt) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
      bytes = file.read(kMaxFileBytes + 1);
      if (file.error() == QFileDevice::NoError) break;
    }
    why = file.errorString();
    if (attempt == kReadAttempts) {
      throw KeyValueStoreError("cannot read " + filePath_ + ": " + why.toStdString());
    }
    std::this_thread::sleep_for(kReadRetryPause);
  }

  std::map<std::string, std::string> values;
  std::string leftOut;
  try {
    if (bytes.size() > kMaxFileBytes) throw std::runtime_error("grown beyond the bound");
    const auto document = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    if (!document.is_object()) throw std::runtime_error("not an object");
    for (const auto& [key, value] : document.items()) {
      // One foreign entry costs only itself: the device id, the branch and the sign-in stay.
      if (!value.is_string()) {
        leftOut += (leftOut.empty() ? "" : ", ") + key;
        continue;
      }
      values.emplace(key, value.get<std::string>());
    }
  } catch (const std::exception&) {
    keepAside(path);
    values.clear();
    leftOut.clear();
  }
  if (!leftOut.empty()) {
    debugLog("Key-value store: entries whose value is not a text are left out: " + leftOut);
  }
  values_ = std::move(values);
  loaded_ = true;
}

void FileKeyValueStore::write(const std::map<std::string, std::string>& values) {
  const QString path = qpath(filePath_);
  if (path.isEmpty()) throw KeyValueStoreError("the key-value store has no file");
  const QString folder = QFileInfo(path).absolutePath();
  makeFolder(folder);
  restrictModes(folder, path);

  Json document = Json::object();
  for (const auto& [key, value] : values) document[key] = value;
  std::string text;
  try {
    text = document.dump(2);
  } catch (const Json::exception&) {
    throw KeyValueStoreError("a key or text is not valid UTF-8");
  }
  if (static_cast<std::int64_t>(text.size()) > kMaxFileBytes) {
    throw KeyValueStoreError("the store would be larger than " + std::to_string(kMaxFileBytes) +
                             " bytes");
  }

  QSaveFile file(path);
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly)) {
    throw KeyValueStoreError("cannot write " + filePath_ + ": " + file.errorString().toStdString());
  }
#ifndef Q_OS_WIN
  // The temporary becomes the file: the owner's alone before any text goes into it.
  if (::fchmod(file.handle(), 0600) != 0) {
    file.cancelWriting();
    throw KeyValueStoreError("cannot restrict the mode of " + filePath_);
  }
#endif
  const auto size = static_cast<qint64>(text.size());
  if (file.write(text.data(), size) != size || !file.commit()) {
    const auto why = file.errorString().toStdString();
    file.cancelWriting();
    throw KeyValueStoreError("cannot write " + filePath_ + ": " + why);
  }
  syncFolder(folder);
}

Task<std::optional<std::string>> FileKeyValueStore::getString(std::string key) {
  try {
    load();
  } catch (...) {
    return Task<std::optional<std::string>>::failure(std::current_exception());
  }
  auto found = values_.find(key);
  if (found == values_.end()) return Task<std::optional<std::string>>::ready(std::nullopt);
  return Task<std::optional<std::string>>::ready(std::optional<std::string>(found->second));
}

Task<void> FileKeyValueStore::setString(std::string key, std::string value) {
  try {
    load();
    auto next = values_;
    next[key] = value;
    write(next);
    values_ = std::move(next);
    return Task<void>::ready();
  } catch (...) {
    return Task<void>::failure(std::current_exception());
  }
}

Task<void> FileKeyValueStore::remove(std::string key) {
  try {
    load();
    if (!values_.contains(key)) return Task<void>::ready();
    auto next = values_;
    next.erase(key);
    write(next);
    values_ = std::move(next);
    return Task<void>::ready();
  } catch (...) {
    return Task<void>::failure(std::current_exception());
  }
}

}  // namespace tevano
