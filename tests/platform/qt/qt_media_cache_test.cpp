#include "platform/qt/qt_media_cache.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <string>

#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"

namespace tevano::testing {
namespace {

using namespace std::chrono_literals;

class QtMediaCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.setHandler([this](const RecordedHttpRequest& request) -> std::optional<std::string> {
      if (request.target == "/a") return rangeReply(request, a, "audio/mpeg");
      if (request.target == "/b") return rangeReply(request, b, "audio/mpeg");
      if (request.target == "/c") return rangeReply(request, c, "audio/mpeg");
      if (request.target == "/partial") return rangeReply(request, a, "audio/mpeg", a.size() / 2);
      if (request.target == "/nolength") {
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + a;
      }
      return LocalHttpServer::reply(404, "Not Found", {}, "");
    });
  }

  QtMediaCache::Options options(std::uint64_t maxBytes = 1'000'000) const {
    return QtMediaCache::Options{dir.filePath("media").toStdString(), maxBytes, 5s};
  }
  QStringList entries() const { return QDir(dir.filePath("media")).entryList(QDir::Files); }

  QtEventLoop loop;
  LocalHttpServer server;
  QTemporaryDir dir;
  std::string a = std::string(100'000, 'a');
  std::string b = std::string(100'000, 'b');
  std::string c = std::string(100'000, 'c');
};

TEST_F(QtMediaCacheTest, StoresADownloadUnderAHashOfItsKey) {
  QtMediaCache cache(options());
  const std::string key = "song:../../etc/passwd";
  auto miss = cache.fileFor(key);
  ASSERT_TRUE(waitFor(miss));
  EXPECT_FALSE(miss.get().has_value());

  auto stored = cache.download(server.url("/a"), key);
  ASSERT_TRUE(waitFor(stored));
  ASSERT_EQ(failureText(stored), "");
  EXPECT_EQ(readFile(stored.get().path), a);
  // The key never becomes a path: one hashed name inside the folder, and the key beside it.
  EXPECT_EQ(QFileInfo(QString::fromStdString(stored.get().path)).absolutePath(),
            QFileInfo(dir.filePath("media")).absoluteFilePath());
  EXPECT_EQ(stored.get().path.find("passwd"), std::string::npos);
  EXPECT_EQ(entries().size(), 2);

  auto hit = cache.fileFor(key);
  ASSERT_TRUE(waitFor(hit));
  ASSERT_TRUE(hit.get().has_value());
  EXPECT_EQ(hit.get()->path, stored.get().path);
  auto other = cache.fileFor("announcement:../../etc/passwd");
  ASSERT_TRUE(waitFor(other));
  EXPECT_FALSE(other.get().has_value());
}

TEST_F(QtMediaCacheTest, FailedDownloadsLeaveNothingBehind) {
  QtMediaCache cache(options());
  for (const char* target : {"/partial", "/nolength", "/missing"}) {
    SCOPED_TRACE(target);
    auto download = cache.download(server.url(target), "song:1");
    ASSERT_TRUE(waitFor(download));
    EXPECT_NE(failureText(download), "");
    EXPECT_EQ(failureText(download).find("127.0.0.1"), std::string::npos) << "no URL in a failure";
    auto lookup = cache.fileFor("song:1");
    ASSERT_TRUE(waitFor(lookup));
    EXPECT_FALSE(lookup.get().has_value());
    EXPECT_TRUE(entries().isEmpty()) << entries().join(",").toStdString();
  }
  auto refused =
      cache.download("http://127.0.0.1:" + std::to_string(refusedPort()) + "/a", "song:1");
  ASSERT_TRUE(waitFor(refused));
  EXPECT_NE(failureText(refused), "");
  EXPECT_TRUE(entries().isEmpty());
}

TEST_F(QtMediaCacheTest, TwoDownloadsOfOneKeyLeaveOneGoodFile) {
  QtMediaCache cache(options());
  auto first = cache.download(server.url("/a"), "song:1");
  auto second = cache.download(server.url("/a"), "song:1");
  ASSERT_TRUE(waitFor(first));
  ASSERT_TRUE(waitFor(second));
  EXPECT_EQ(failureText(first), "");
  EXPECT_EQ(failureText(second), "");
  EXPECT_EQ(entries().size(), 2);  // the file and its key, no temporary file
  EXPECT_EQ(readFile(cache.pathFor("song:1")), a);
}

TEST_F(QtMediaCacheTest, EvictsTheLeastRecentlyPlayedBeyondItsBound) {
  QtMediaCache cache(options(250'000));  // room for two
  auto first = cache.download(server.url("/a"), "song:a");
  ASSERT_TRUE(waitFor(first));
  runQtFor(20ms);
  auto second = cache.download(server.url("/b"), "song:b");
  ASSERT_TRUE(waitFor(second));
  runQtFor(20ms);
  auto played = cache.fileFor("song:a");  // a is now played more recently than b
  ASSERT_TRUE(waitFor(played));
  ASSERT_TRUE(played.get().has_value());
  runQtFor(20ms);
  auto third = cache.download(server.url("/c"), "song:c");
  ASSERT_TRUE(waitFor(third));
  ASSERT_EQ(failureText(third), "");
  auto lookup = [&](const std::string& key) {
    auto found = cache.fileFor(key);
    waitFor(found);
    return found.get().has_value();
  };
  EXPECT_TRUE(lookup("song:a"));
  EXPECT_FALSE(lookup("song:b"));
  EXPECT_TRUE(lookup("song:c"));
  EXPECT_EQ(entries().size(), 4);
}

TEST_F(QtMediaCacheTest, AFolderThatCannotBeWrittenMissesAndFails) {
  // A file where the folder should be: nothing can be created under it.
  writeFile(dir.filePath("blocked").toStdString(), "x");
  QtMediaCache cache(
      QtMediaCache::Options{dir.filePath("blocked/media").toStdString(), 1'000'000, 5s});
  auto lookup = cache.fileFor("song:1");
  ASSERT_TRUE(waitFor(lookup));
  EXPECT_FALSE(lookup.get().has_value());
  auto download = cache.download(server.url("/a"), "song:1");
  ASSERT_TRUE(waitFor(download));
  EXPECT_NE(failureText(download), "");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tevano::testing
