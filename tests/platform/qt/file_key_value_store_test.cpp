#include "platform/qt/file_key_value_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <string>

#include "support/test_loop.h"
#include "base/json.h"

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

}  // namespace
}  // namespace tevano
