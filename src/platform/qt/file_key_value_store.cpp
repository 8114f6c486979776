#include "platform/qt/file_key_value_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"

#ifndef _WIN32
#include <fcntl.h>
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
#ifndef _WIN32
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

}  // namespace

FileKeyValueStore::FileKeyValueStore() : FileKeyValueStore(defaultFilePath()) {}

FileKeyValueStore::FileKeyValueStore(std::string filePath) : filePath_(std::move(filePath)) {}

std::string FileKeyValueStore::defaultFilePath() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (folder.isEmpty()) return {};
  return QDir(folder).filePath("store.json").toStdString();
}

void FileKeyValueStore::load() {
  if (loaded_) return;
  const QString path = qpath(filePath_);
  if (path.isEmpty() || !QFileInfo::exists(path)) {
    loaded_ = true;
    return;
  }
  if (!QFileInfo(path).isFile()) {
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
      bytes = file.readAll();
      if (file.error() == QFileDevice::NoError) break;
    }
    why = file.errorString();
    if (attempt == kReadAttempts) {
      throw KeyValueStoreError("cannot read " + filePath_ + ": " + why.toStdString());
    }
    std::this_thread::sleep_for(kReadRetryPause);
  }

  std::map<std::string, std::string> values;
  try {
    const auto document = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    if (!document.is_object()) throw std::runtime_error("not an object");
    for (const auto& [key, value] : document.items()) {
      if (!value.is_string()) throw std::runtime_error("a value is not a text");
      values.emplace(key, value.get<std::string>());
    }
  } catch (const std::exception&) {
    keepAside(path);
    values.clear();
  }
  values_ = std::move(values);
  loaded_ = true;
}

void FileKeyValueStore::write(const std::map<std::string, std::string>& values) {
  const QString path = qpath(filePath_);
  if (path.isEmpty()) throw KeyValueStoreError("the key-value store has no file");
  const QFileInfo info(path);
  const QString folder = info.absolutePath();
  if (!QDir().mkpath(folder)) {
    throw KeyValueStoreError("cannot create the folder " + folder.toStdString());
  }

  Json document = Json::object();
  for (const auto& [key, value] : values) document[key] = value;
  std::string text;
  try {
    text = document.dump(2);
  } catch (const Json::exception&) {
    throw KeyValueStoreError("a key or text is not valid UTF-8");
  }

  QSaveFile file(path);
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly)) {
    throw KeyValueStoreError("cannot write " + filePath_ + ": " + file.errorString().toStdString());
  }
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
