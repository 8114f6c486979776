/*
 * Tests QtMediaCache, which downloads a URL into a folder under a key, looks files up by key, and
 * evicts by a bound in bytes. The fixture runs a Qt event loop and a local server that serves
 * three 100,000-byte bodies of one letter each with ranges, plus replies that are cut short, lack
 * a length or give two lengths; every other target gets a 404. Each test builds a cache on a
 * folder inside a non-ASCII temporary folder, starts download or fileFor, and waits on the
 * returned task with waitFor before checking the result, failureText and the files in the folder.
 * Later tests use a threaded peer to stall, trickle or stream without end, and a file-size limit
 * to make writes fail.
 */
#include "platform/qt/qt_media_cache.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#ifndef Q_OS_WIN
#include <sys/resource.h>
#endif

#include "base/log.h"

#include "platform/qt/qt_event_loop.h"
#include "qt_test_support.h"

namespace tevano::testing {
namespace {

using namespace std::chrono_literals;

class QtMediaCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.setHandler([this](const RecordedHttpRequest& request) -> std::optional<std::string> {
      // Targets are matched whole, query included, unlike the links of the bytes tests.
      if (request.target == "/a") return rangeReply(request, a, "audio/mpeg");
      if (request.target == "/b") return rangeReply(request, b, "audio/mpeg");
      if (request.target == "/c") return rangeReply(request, c, "audio/mpeg");
      // Only half of a is sent, so the download must fail as cut short.
      if (request.target == "/partial") return rangeReply(request, a, "audio/mpeg", a.size() / 2);
      if (request.target == "/nolength") {
        // No Content-Length: the body ends when the connection closes, and the tests expect the
        // cache to refuse it.
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + a;
      }
      if (request.target == "/twolengths") {
        // The first length is honest about only half of what comes.
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(a.size()) +
               "\r\nContent-Length: " + std::to_string(a.size() + b.size()) +
               "\r\nConnection: close\r\n\r\n" + a + b;
      }
      return LocalHttpServer::reply(404, "Not Found", {}, "");
    });
  }

  // A default bound of 1,000,000 bytes holds ten of the 100,000-byte bodies, so nothing is evicted
  // unless a test sets a smaller bound.
  QtMediaCache::Options options(std::uint64_t maxBytes = 1'000'000) const {
    return QtMediaCache::Options{dir.filePath("media").toStdString(), maxBytes, 5s};
  }
  // Lists only files; the tests expect two for each stored entry, the body and its key.
  QStringList entries() const { return QDir(dir.filePath("media")).entryList(QDir::Files); }

  QtEventLoop loop;
  LocalHttpServer server;
  // Under a folder named as a Turkish user's profile may be.
  QTemporaryDir dir{nonAsciiTempTemplate()};
  std::string a = std::string(100'000, 'a');
  std::string b = std::string(100'000, 'b');
  std::string c = std::string(100'000, 'c');
};

TEST_F(QtMediaCacheTest, StoresADownloadUnderAHashOfItsKey) {
  QtMediaCache cache(options());
  // The key has path segments in it, to show that they never reach the file name.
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
  // Two files, the hashed body and its key, and no temporary file left over.
  EXPECT_EQ(entries().size(), 2);

  auto hit = cache.fileFor(key);
  ASSERT_TRUE(waitFor(hit));
  ASSERT_TRUE(hit.get().has_value());
  EXPECT_EQ(hit.get()->path, stored.get().path);
  // Same tail, different prefix: lookups go by the whole key.
  auto other = cache.fileFor("announcement:../../etc/passwd");
  ASSERT_TRUE(waitFor(other));
  EXPECT_FALSE(other.get().has_value());
}

TEST_F(QtMediaCacheTest, FailedDownloadsLeaveNothingBehind) {
  QtMediaCache cache(options());
  for (const char* target : {"/partial", "/nolength", "/twolengths", "/missing"}) {
    SCOPED_TRACE(target);
    auto download = cache.download(server.url(target), "song:1");
    ASSERT_TRUE(waitFor(download));
    EXPECT_NE(failureText(download), "");
    // Each failure text must leave out the server's address.
    EXPECT_EQ(failureText(download).find("127.0.0.1"), std::string::npos) << "no URL in a failure";
    auto lookup = cache.fileFor("song:1");
    ASSERT_TRUE(waitFor(lookup));
    EXPECT_FALSE(lookup.get().has_value());
    // After each failing target the folder must hold no files at all, not even a temporary one.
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
  // Started before the first has finished, so the two downloads of one key run at the same time.
  auto second = cache.download(server.url("/a"), "song:1");
  ASSERT_TRUE(waitFor(first));
  ASSERT_TRUE(waitFor(second));
  EXPECT_EQ(failureText(first), "");
  EXPECT_EQ(failureText(second), "");
  EXPECT_EQ(entries().size(), 2);  // the file and its key, no temporary file
  EXPECT_EQ(readFile(cache.pathFor("song:1")), a);
}

TEST_F(QtMediaCacheTest, EvictsTheLeastRecentlyPlayedBeyondItsBound) {
  // Two bodies make 200,000 bytes; a third would make 300,000, so one entry has to go.
  QtMediaCache cache(options(250'000));  // room for two
  auto first = cache.download(server.url("/a"), "song:a");
  ASSERT_TRUE(waitFor(first));
  // The 20 ms pauses keep the recorded times of the downloads and the lookup apart.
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
  // Looked up after its download, a counts as more recently played than b, so b is the one
  // evicted.
  EXPECT_FALSE(lookup("song:b"));
  EXPECT_TRUE(lookup("song:c"));
  // Two entries of two files each.
  EXPECT_EQ(entries().size(), 4);
}

TEST_F(QtMediaCacheTest, TheBoundHoldsWhileABodyWithoutALengthComes) {
  constexpr std::uint64_t kBound = 1 << 20;
  // 24 MiB sent against a 1 MiB bound; the check below allows 8 MiB more for what the socket
  // buffers take before the cache stops reading.
  constexpr std::size_t kSent = 24 << 20;
  const std::string block(64 * 1024, 'x');
  struct Case {
    const char* what;
    std::string head;
    std::string filler;
  };
  const Case cases[] = {
      {"ended by closing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", block},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + block + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Paced, so that what the socket buffers take stays small beside the bound. (The temporary
    // file is unnamed until it is stored, so the folder cannot be watched while it grows.)
    ThreadedHttpPeer peer(c.head, c.filler, kSent, 10s, 2ms);
    QtMediaCache cache(options(kBound));
    auto download = cache.download(peer.url("/endless"), "song:1");
    ASSERT_TRUE(waitFor(download, 10s));
    EXPECT_NE(failureText(download), "");
    // Prints how much got through, to show the margin against the bound.
    std::printf("%s: %zu bytes written by the peer before the download ended\n", c.what,
                peer.fillerBytesSent());
    EXPECT_LT(peer.fillerBytesSent(), kBound + (8 << 20)) << "the download should end at the bound";
    EXPECT_TRUE(entries().isEmpty()) << entries().join(",").toStdString();
  }
}

TEST_F(QtMediaCacheTest, AStalledOrTricklingDownloadFails) {
  struct Case {
    const char* what;
    Duration pause;  // between the body's bytes
  };
  const Case cases[] = {
      {"nothing after the head", 20s},
      {"a byte every 100 ms", 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ThreadedHttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "a", 100'000, 8s,
                          c.pause);
    auto settings = options();
    // With no bytes for 20 s the stall limit trips; one byte every 100 ms never stalls for 400 ms,
    // but 100,000 bytes would take hours, so the 1.5 s download limit ends it.
    settings.stallTimeout = 400ms;
    settings.downloadTimeout = 1500ms;
    QtMediaCache cache(settings);
    const Instant start = loop.now();
    auto download = cache.download(peer.url("/slow"), "song:1");
    ASSERT_TRUE(waitFor(download, 6s));
    EXPECT_NE(failureText(download), "");
    // At least the stall limit must pass, so the download has not failed for another reason.
    EXPECT_GE(loop.now() - start, 400ms);
    EXPECT_TRUE(entries().isEmpty()) << entries().join(",").toStdString();
  }
}

TEST_F(QtMediaCacheTest, AnEntryThatNoLongerHasItsLengthIsAMiss) {
  QtMediaCache cache(options());
  auto stored = cache.download(server.url("/a"), "song:1");
  ASSERT_TRUE(waitFor(stored));
  ASSERT_EQ(failureText(stored), "");
  const QString path = QString::fromStdString(stored.get().path);
  struct Case {
    const char* what;
    std::string content;
  };
  // The stored length has to match the file: a cut, empty or grown file is a miss.
  const Case cases[] = {
      {"cut", a.substr(0, a.size() / 2)},
      {"empty", ""},
      {"grown", a + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path.toStdString(), c.content);
    auto lookup = cache.fileFor("song:1");
    ASSERT_TRUE(waitFor(lookup));
    EXPECT_FALSE(lookup.get().has_value());
  }
  // A fresh download makes it whole again.
  auto again = cache.download(server.url("/a"), "song:1");
  ASSERT_TRUE(waitFor(again));
  ASSERT_EQ(failureText(again), "");
  auto hit = cache.fileFor("song:1");
  ASSERT_TRUE(waitFor(hit));
  ASSERT_TRUE(hit.get().has_value());
  EXPECT_EQ(readFile(hit.get()->path), a);
}

TEST_F(QtMediaCacheTest, AnEntryWithoutARecordedLengthIsAMissUntilDownloadedAgain) {
  // As an earlier version stored it: the file and, beside it, the bare key.
  QtMediaCache cache(options());
  const std::string path = cache.pathFor("song:1");
  writeFile(path, a.substr(0, 1000));
  // Replaces the last six characters of the body's path with ".key", writing a key file beside it
  // that holds only the bare key and no length.
  writeFile(path.substr(0, path.size() - 6) + ".key", "song:1");
  auto lookup = cache.fileFor("song:1");
  ASSERT_TRUE(waitFor(lookup));
  EXPECT_FALSE(lookup.get().has_value());
  auto stored = cache.download(server.url("/a"), "song:1");
  ASSERT_TRUE(waitFor(stored));
  ASSERT_EQ(failureText(stored), "");
  auto hit = cache.fileFor("song:1");
  ASSERT_TRUE(waitFor(hit));
  ASSERT_TRUE(hit.get().has_value());
  EXPECT_EQ(readFile(hit.get()->path), a);
}

#ifndef Q_OS_WIN
// POSIX modes; on Windows the folder is in the user's own local application data.
TEST_F(QtMediaCacheTest, TheFolderItMakesIsTheUsersAlone) {
  QtMediaCache cache(options());
  const QFileInfo folder(dir.filePath("media"));
  ASSERT_TRUE(folder.isDir());
  // No permission bits for group or others, and full permissions for the owner.
  EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                    QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
            QFile::Permissions());
  EXPECT_TRUE(
      folder.permissions().testFlags(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}
#endif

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
  // The cache fails before it makes any request to the server.
  EXPECT_TRUE(server.requests().empty());
}

// A cache whose disk refuses to store makes every track stream: that must not go unsaid. One
// debug line per refused download, with the system's reason, and none when it stores.
TEST_F(QtMediaCacheTest, EachDownloadTheDiskRefusesLeavesOneDebugLine) {
  writeFile(dir.filePath("blocked").toStdString(), "x");
  const struct Case {
    const char* what;
    std::string folder;
    // Makes the disk refuse while the download runs; returns what puts it right again.
    std::function<std::function<void()>()> refuse;
    std::size_t lines;
  } cases[] = {
      {"a folder that takes it", dir.filePath("media").toStdString(), [] {
         // Nothing to refuse or to put right again.
         return std::function<void()>([] {});
       }, 0},
      {"a folder that cannot be made", dir.filePath("blocked/media").toStdString(), [] {
         return std::function<void()>([] {});
       }, 1},
#ifndef Q_OS_WIN
      // The process may write files of 10 kB at most: a write past that fails as on a full disk.
      {"a disk that fills up", dir.filePath("full").toStdString(), [] {
         rlimit before{};
         ::getrlimit(RLIMIT_FSIZE, &before);
         rlimit small = before;
         // Lowers only the soft limit, to 10,000 bytes, which a 100,000-byte body exceeds.
         small.rlim_cur = 10'000;
         // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of the signal
         // ending the test process.
         auto previous = std::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &small);
         // Restores both the limit and the earlier signal handler.
         return std::function<void()>([before, previous] {
           ::setrlimit(RLIMIT_FSIZE, &before);
           std::signal(SIGXFSZ, previous);
         });
       }, 1},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QtMediaCache cache(QtMediaCache::Options{c.folder, 1'000'000, 5s});
    ScopedDebugLogCapture log;
    auto putRight = c.refuse();
    auto download = cache.download(server.url("/a"), "song:1");
    const bool ended = waitFor(download);
    // Runs before the ASSERT below, so that a failed case does not leave the limit in place for
    // the rest of the tests.
    putRight();
    ASSERT_TRUE(ended);
    // A case that logs no line must succeed, and a case that logs one must fail.
    EXPECT_EQ(failureText(download).empty(), c.lines == 0) << failureText(download);
    std::size_t said = 0;
    for (const auto& line : log.lines()) {
      // rfind at position 0 tests for the prefix: only lines that start with the text are counted.
      if (line.rfind("[Cache] cannot store a download", 0) == 0) ++said;
      EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << "no link in the log: " << line;
    }
    EXPECT_EQ(said, c.lines);
  }
}

}  // namespace
}  // namespace tevano::testing
