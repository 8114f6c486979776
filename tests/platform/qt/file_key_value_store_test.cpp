#include "platform/qt/file_key_value_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/json.h"
#include "qt_test_support.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

QByteArray readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

bool failsWithStoreError(const Task<void>& task) {
  try {
    task.get();
  } catch (const KeyValueStoreError&) {
    return true;
  } catch (...) {
  }
  return false;
}

#ifndef Q_OS_WIN
// The permission bits of a path (0 when it is missing).
mode_t modeOf(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Writes larger than `bytes` fail as on a full disk (EFBIG instead of ENOSPC).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = nullptr;
};

// Every file descriptor in use while it lives: the limit lowered and the free slots filled.
class ScopedDescriptorsExhausted {
 public:
  ScopedDescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    setrlimit(RLIMIT_NOFILE, &limit);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~ScopedDescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EMFILE;
    ::close(fd);
    return false;
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};
#else
// Another program (a virus scanner, a backup) holds the file open without letting it be
// replaced or deleted while it lives: writes that replace it fail.
class ScopedFileHeld {
 public:
  explicit ScopedFileHeld(const QString& path)
      : handle_(::CreateFileW(
            reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()), GENERIC_READ,
            FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~ScopedFileHeld() {
    if (held()) ::CloseHandle(handle_);
  }
  ScopedFileHeld(const ScopedFileHeld&) = delete;
  ScopedFileHeld& operator=(const ScopedFileHeld&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};
#endif

class FileKeyValueStoreTest : public ::testing::Test {
 protected:
  QString path() const { return dir.filePath("store.json"); }
  std::string storePath() const { return path().toStdString(); }
  QStringList entries() const {
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  TestLoop loop;
  // Under a folder named as a Turkish user's profile may be.
  QTemporaryDir dir{testing::nonAsciiTempTemplate()};
};

TEST_F(FileKeyValueStoreTest, ValuesSurviveANewStoreAndOnlyTheFileRemains) {
  {
    FileKeyValueStore store(storePath());
    EXPECT_EQ(store.getString("orvanel_client.venue").get(), std::nullopt);
    store.setString("orvanel_client.venue", R"({"code":"İST-01","branchName":"Kadıköy"})").get();
    store.setString("orvanel_client.deviceId", "0123456789abcdef0123456789abcdef").get();
    store.setString("orvanel_client.deviceId", "ffffffffffffffffffffffffffffffff").get();
    store.setString("empty", "").get();
    store.remove("empty").get();
    store.remove("never stored").get();
  }
  FileKeyValueStore reopened(storePath());
  EXPECT_EQ(reopened.getString("orvanel_client.venue").get(),
            R"({"code":"İST-01","branchName":"Kadıköy"})");
  EXPECT_EQ(reopened.getString("orvanel_client.deviceId").get(),
            "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(reopened.getString("empty").get(), std::nullopt);
  // Every write replaced the file whole: no temporary is left beside it.
  EXPECT_EQ(entries(), QStringList{"store.json"});
  auto document = Json::parse(readAll(path()).toStdString());
  EXPECT_EQ(document.size(), 2u);
}

TEST_F(FileKeyValueStoreTest, AMissingFolderIsCreated) {
  FileKeyValueStore store(dir.filePath("a/b/store.json").toStdString());
  store.setString("k", "v").get();
  EXPECT_EQ(FileKeyValueStore(dir.filePath("a/b/store.json").toStdString()).getString("k").get(),
            "v");
}

TEST_F(FileKeyValueStoreTest, AnUnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
  const QByteArray cases[] = {
      "{\"orvanel_client.venue\": \"{\\\"code\\\"",  // cut off mid-write by something else
      "",
      "[\"not\", \"an object\"]",
      "\xff\xfe{}",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.toStdString());
    QTemporaryDir folder;
    const QString file = folder.filePath("store.json");
    writeFile(file, bytes);
    FileKeyValueStore store(file.toStdString());
    EXPECT_EQ(store.getString("k").get(), std::nullopt);

    auto names = QDir(folder.path()).entryList(QDir::Files);
    ASSERT_EQ(names.size(), 1);
    ASSERT_TRUE(names[0].startsWith("store.json.corrupt-")) << names[0].toStdString();
    EXPECT_EQ(readAll(folder.filePath(names[0])), bytes);

    store.setString("k", "fresh").get();
    EXPECT_EQ(FileKeyValueStore(file.toStdString()).getString("k").get(), "fresh");
  }
}

TEST_F(FileKeyValueStoreTest, AFolderThatCannotBeMadeFailsCleanly) {
  // A plain file where the folder should be (works as root too, unlike permissions).
  writeFile(dir.filePath("blocker"), "x");
  FileKeyValueStore store(dir.filePath("blocker/store.json").toStdString());
  EXPECT_TRUE(failsWithStoreError(store.setString("k", "v")));
  EXPECT_FALSE(store.remove("k").failed());  // nothing stored, nothing to write
  EXPECT_EQ(store.getString("k").get(), std::nullopt);
}

TEST_F(FileKeyValueStoreTest, AFailedWriteLeavesTheOldFileAndValues) {
  FileKeyValueStore store(storePath());
  store.setString("k", "old").get();
  const QByteArray before = readAll(path());

  const std::string big(64 * 1024, 'x');
  Task<void> failed;
  {
#ifdef Q_OS_WIN
    ScopedFileHeld busy(path());
    ASSERT_TRUE(busy.held());
#else
    ScopedFileSizeLimit fullDisk(1024);
#endif
    failed = store.setString("k", big);
  }
  EXPECT_TRUE(failsWithStoreError(failed));
  EXPECT_EQ(readAll(path()), before);
  EXPECT_EQ(store.getString("k").get(), "old");
  EXPECT_EQ(entries(), QStringList{"store.json"});

  EXPECT_TRUE(failsWithStoreError(store.setString("k", "bad \xc3")));
  EXPECT_EQ(readAll(path()), before);
  EXPECT_EQ(store.getString("k").get(), "old");
}

#ifndef Q_OS_WIN
// Descriptor limits (setrlimit) and POSIX modes are Linux's; on Windows the store lives in the
// user's own local application data.
TEST_F(FileKeyValueStoreTest, AFileThatCannotBeOpenedForAMomentIsKeptAndReadLater) {
  {
    FileKeyValueStore first(storePath());
    first.setString("orvanel_client.deviceId", "0123456789abcdef0123456789abcdef").get();
    first.setString("orvanel_client.venue", R"({"code":"İST-01"})").get();
  }
  const QByteArray before = readAll(path());
  // A good file to begin with. (Reading through the store once also lets the sanitizers cache
  // what they check, which they cannot do without free descriptors.)
  EXPECT_EQ(FileKeyValueStore(storePath()).getString("orvanel_client.deviceId").get(),
            "0123456789abcdef0123456789abcdef");

  FileKeyValueStore store(storePath());
  Task<std::optional<std::string>> read;
  Task<void> write;
  {
    ScopedDescriptorsExhausted busy;
    ASSERT_TRUE(busy.exhausted());
    read = store.getString("orvanel_client.deviceId");
    write = store.setString("orvanel_client.lastSeen", "now");
  }
  // Both fail; neither answers "no value" nor writes a file without the old keys.
  EXPECT_TRUE(read.failed());
  EXPECT_TRUE(failsWithStoreError(write));
  EXPECT_EQ(entries(), QStringList{"store.json"});
  EXPECT_EQ(readAll(path()), before);

  // Once descriptors are free again, the values are there.
  EXPECT_EQ(store.getString("orvanel_client.deviceId").get(), "0123456789abcdef0123456789abcdef");
  store.setString("orvanel_client.lastSeen", "now").get();
  FileKeyValueStore reopened(storePath());
  EXPECT_EQ(reopened.getString("orvanel_client.venue").get(), R"({"code":"İST-01"})");
  EXPECT_EQ(reopened.getString("orvanel_client.lastSeen").get(), "now");
}

// The file holds the device's sign-in: no other local user may read it or list the folder.
TEST_F(FileKeyValueStoreTest, TheFolderAndTheFileAreTheOwnersAlone) {
  const mode_t savedMask = ::umask(022);
  const QString folder = dir.filePath("app");
  FileKeyValueStore store(QDir(folder).filePath("store.json").toStdString());
  store.setString("firebase.refreshToken", "secret").get();
  store.setString("orvanel_client.deviceId", "0123456789abcdef0123456789abcdef").get();
  ::umask(savedMask);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(QDir(folder).filePath("store.json")), 0600u);
}

TEST_F(FileKeyValueStoreTest, TheModesOfAnExistingStoreAreRepaired) {
  const QString folder = dir.filePath("app");
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString file = QDir(folder).filePath("store.json");
  writeFile(file, R"({"firebase.refreshToken": "secret"})");
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);

  FileKeyValueStore store(file.toStdString());
  EXPECT_EQ(store.getString("firebase.refreshToken").get(), "secret");
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
}
#endif

TEST_F(FileKeyValueStoreTest, AValueOfAnotherKindCostsOnlyItsOwnEntry) {
  writeFile(path(), R"({"orvanel_client.deviceId": "0123456789abcdef0123456789abcdef",
                        "number": 42, "nothing": null, "object": {"a": "b"}, "list": ["x"],
                        "orvanel_client.venue": "{\"code\":\"İST-01\"}",
                        "firebase.refreshToken": "secret"})");
  FileKeyValueStore store(storePath());
  EXPECT_EQ(store.getString("orvanel_client.deviceId").get(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(store.getString("orvanel_client.venue").get(), R"({"code":"İST-01"})");
  EXPECT_EQ(store.getString("firebase.refreshToken").get(), "secret");
  for (const char* key : {"number", "nothing", "object", "list"}) {
    EXPECT_EQ(store.getString(key).get(), std::nullopt) << key;
  }
  EXPECT_EQ(entries(), QStringList{"store.json"});  // nothing set aside

  // The next write keeps the texts and drops the rest.
  store.setString("k", "v").get();
  auto document = Json::parse(readAll(path()).toStdString());
  EXPECT_EQ(document.size(), 4u);
}

TEST_F(FileKeyValueStoreTest, AFileBeyondTheBoundIsSetAsideUnreadAndNoWriteMakesOne) {
  // A well-formed object, just too large: it is not parsed.
  QByteArray big = R"({"orvanel_client.deviceId": "0123", "pad": ")";
  big += QByteArray(FileKeyValueStore::kMaxFileBytes, 'x');
  big += "\"}";
  writeFile(path(), big);
  FileKeyValueStore store(storePath());
  EXPECT_EQ(store.getString("orvanel_client.deviceId").get(), std::nullopt);
  const auto names = QDir(dir.path()).entryList(QDir::Files);
  ASSERT_EQ(names.size(), 1);
  EXPECT_TRUE(names[0].startsWith("store.json.corrupt-")) << names[0].toStdString();

  store.setString("orvanel_client.deviceId", "0123").get();
  EXPECT_TRUE(failsWithStoreError(
      store.setString("pad", std::string(FileKeyValueStore::kMaxFileBytes, 'x'))));
  EXPECT_EQ(store.getString("pad").get(), std::nullopt);
  EXPECT_EQ(FileKeyValueStore(storePath()).getString("orvanel_client.deviceId").get(), "0123");
}

TEST_F(FileKeyValueStoreTest, PrepareMakesTheFolderAndFindsOneThatCannotBeWritten) {
  const QString folder = dir.filePath("a/b");
  FileKeyValueStore store(QDir(folder).filePath("store.json").toStdString());
  store.prepare();
#ifdef Q_OS_WIN
  EXPECT_TRUE(QFileInfo(folder).isDir());
#else
  EXPECT_EQ(modeOf(folder), 0700u);
#endif
  EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                  .isEmpty());

  // A plain file where the folder should be (works as root too, unlike permissions).
  writeFile(dir.filePath("blocker"), "x");
  FileKeyValueStore blocked(dir.filePath("blocker/store.json").toStdString());
  try {
    blocked.prepare();
    ADD_FAILURE() << "prepared";
  } catch (const KeyValueStoreError& failure) {
    EXPECT_NE(std::string(failure.what()).find("blocker"), std::string::npos) << failure.what();
  }
}

}  // namespace
}  // namespace tevano
