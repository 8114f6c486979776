#include "platform/qt/file_key_value_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/json.h"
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

class FileKeyValueStoreTest : public ::testing::Test {
 protected:
  QString path() const { return dir.filePath("store.json"); }
  std::string storePath() const { return path().toStdString(); }
  QStringList entries() const {
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  TestLoop loop;
  QTemporaryDir dir;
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
      "{\"k\": 42}",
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
    ScopedFileSizeLimit fullDisk(1024);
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

}  // namespace
}  // namespace tevano
