/*
 * Tests the Qt opener of media bytes against local files and a local HTTP server, checking the
 * offsets, lengths, end state, listener calls and failure text that a player reads. The fixture
 * runs a Qt event loop and a server whose handler strips the query and maps each path to a range
 * reply, a reply that ignores ranges, a body cut at half, a 403, no reply or a 404. Each test
 * opens bytes from a file or a signed link, turns the loop with runQtUntil until the bytes end or
 * a listener has run, and reads them back with held. The last two tests put a QtMediaCache under
 * the opener, to check that a stream shares the cache's download where it can and that a released
 * holder hears nothing more.
 */
#include "platform/qt/qt_media_bytes.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/qt/qt_media_cache.h"
#include "qt_test_support.h"

namespace tevano::testing {
namespace {

using namespace std::chrono_literals;

// Bytes in which a misplaced offset shows: the pattern repeats only every 251 bytes.
std::string media(std::size_t size) {
  std::string bytes(size, '\0');
  // Byte i holds i % 251, so byte 251 is 0 again and byte 300 is 49; a read taken from the wrong
  // offset compares unequal to the matching song.substr.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// What the bytes hold, read in small steps as a decoder would.
std::string held(MediaBytes& bytes) {
  std::string all;
  // A 7000-byte buffer reads a 300,000-byte body in 43 calls, the last of 6,000 bytes, so reads do
  // not line up with the 4096-byte case or with the server's pacing pieces.
  char buffer[7000];
  // Starts at first() rather than 0, because bytes opened from an offset may hold nothing before
  // it; a read that returns 0 ends the loop.
  for (std::int64_t at = bytes.first();;) {
    const auto n = bytes.read(at, buffer, sizeof buffer);
    if (n == 0) break;
    all.append(buffer, n);
    at += static_cast<std::int64_t>(n);
  }
  return all;
}

bool waitEnded(const std::shared_ptr<MediaBytes>& bytes, Duration bound = 10s) {
  // Returns false if the bound passes first, so that callers can ASSERT on it and stop the case.
  return runQtUntil([&] { return bytes->ended(); }, bound);
}

class QtMediaBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.setHandler([this](const RecordedHttpRequest& request) -> std::optional<std::string> {
      // Drops the query so that signed links still match their plain path.
      const std::string path = request.target.substr(0, request.target.find('?'));
      if (path == "/song") return rangeReply(request, song, "audio/mpeg");
      if (path == "/norange") return LocalHttpServer::reply(200, "OK", {}, song);
      // Passes half the song's size as rangeReply's last argument; the failure test expects this
      // path to end as a body cut short.
      if (path == "/cut") return rangeReply(request, song, "audio/mpeg", song.size() / 2);
      if (path == "/forbidden") return LocalHttpServer::reply(403, "Forbidden", {}, "expired");
      // Returning nothing makes the server send no reply, which the failure test expects to end in
      // a timeout.
      if (path == "/silent") return std::nullopt;
      return LocalHttpServer::reply(404, "Not Found", {}, "");
    });
  }

  // As the media server's links are: signed, with the signature in the query.
  std::string link(const std::string& path) const {
    // The failure tests check that this signature never shows up in a failure text or a log line.
    return server.url(path) + "?expires=1700000000&signature=0123abcd";
  }
  std::shared_ptr<QtMediaCache> cache(const std::string& name) const {
    // Each name gives its own folder, and so its own cache, under the temporary folder.
    return std::make_shared<QtMediaCache>(QtMediaCache::Options{
        dir.filePath(QString::fromStdString(name)).toStdString(), 100'000'000, 5s});
  }

  QtEventLoop loop;
  LocalHttpServer server;
  // Under a folder named as a Turkish user's profile may be.
  QTemporaryDir dir{nonAsciiTempTemplate()};
  std::string song = media(300'000);
  // An opener without a cache: every URL it opens makes a request of its own.
  QtMediaBytesOpener opener{nullptr};
};

TEST_F(QtMediaBytesTest, AFileHoldsAllItsBytesAtOnce) {
  const std::string path = dir.filePath("şarkı.mp3").toStdString();
  writeFile(path, song);
  // The offset 1000 does not limit a file: the checks below expect it to hold everything from 0.
  auto bytes = opener.open(MediaSource::file(path), 1000);
  int calls = 0;
  bytes->setListener([&] { ++calls; });
  EXPECT_EQ(bytes->first(), 0);
  EXPECT_EQ(bytes->end(), 300'000);
  EXPECT_EQ(bytes->length(), 300'000);
  EXPECT_TRUE(bytes->ended());
  EXPECT_EQ(bytes->failure(), "");
  EXPECT_EQ(held(*bytes), song);

  struct Case {
    std::int64_t at;
    std::size_t size;
    std::size_t expected;
  };
  // Reading 100 bytes at 299,990 gets back only the 10 bytes that are left; a read at the end or
  // at a negative offset returns 0.
  const Case cases[] = {{123'457, 4096, 4096}, {299'990, 100, 10}, {300'000, 10, 0}, {-1, 10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    std::string buffer(c.size, '\0');
    ASSERT_EQ(bytes->read(c.at, buffer.data(), c.size), c.expected);
    if (c.expected > 0) {
      EXPECT_EQ(buffer.substr(0, c.expected),
                song.substr(static_cast<std::size_t>(c.at), c.expected));
    }
  }
  // A player that waits for its listener before reading is told once.
  EXPECT_TRUE(runQtUntil([&] { return calls > 0; }, 5s));
}

TEST_F(QtMediaBytesTest, AFileThatCannotBeOpenedEndsWithoutNamingItsPath) {
  // A file that does not exist and the folder itself, which cannot be read as a file.
  for (const QString& path : {dir.filePath("şarkı-yok.mp3"), dir.path()}) {
    SCOPED_TRACE(path.toStdString());
    ScopedDebugLogCapture log;
    auto bytes = opener.open(MediaSource::file(path.toStdString()), 0);
    EXPECT_TRUE(bytes->ended());
    EXPECT_NE(bytes->failure(), "");
    EXPECT_EQ(bytes->end(), 0);
    char buffer[16];
    EXPECT_EQ(bytes->read(0, buffer, sizeof buffer), 0u);
    // Exactly one log line, and neither it nor the failure text may contain any part of the path's
    // non-ASCII names.
    ASSERT_EQ(log.lines().size(), 1u);
    for (const std::string& text : {bytes->failure(), log.lines()[0]}) {
      EXPECT_EQ(text.find("Müdürü"), std::string::npos) << text;
      EXPECT_EQ(text.find("şarkı"), std::string::npos) << text;
    }
  }
}

TEST_F(QtMediaBytesTest, AUrlsBytesComeInPiecesAndEndWithTheBody) {
  // Pieces of 16 KiB every 15 ms: 300,000 bytes come in 19 pieces, so the listener runs before the
  // end.
  server.setPacing(16 * 1024, 15ms);
  auto bytes = opener.open(MediaSource::url(link("/song")), 0);
  struct Seen {
    std::int64_t end;
    std::optional<std::int64_t> length;
    bool ended;
  };
  std::vector<Seen> seen;
  bytes->setListener([&] { seen.push_back({bytes->end(), bytes->length(), bytes->ended()}); });
  // The listener is told on a later turn than the bytes end: wait for it to have been told.
  ASSERT_TRUE(runQtUntil([&] { return !seen.empty() && seen.back().ended; }, 10s));
  EXPECT_TRUE(bytes->ended());
  EXPECT_EQ(bytes->failure(), "");
  EXPECT_EQ(bytes->first(), 0);
  EXPECT_EQ(bytes->end(), 300'000);
  EXPECT_EQ(bytes->length(), 300'000);
  EXPECT_EQ(held(*bytes), song);
  ASSERT_EQ(server.requests().size(), 1u);
  // Opened from 0, the request asks for the whole body and carries no Range header.
  EXPECT_EQ(server.requests()[0].header("Range"), std::nullopt);

  // Told while the bytes came, with the length known from the first piece, and of the end.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_GT(seen.front().end, 0);
  EXPECT_LT(seen.front().end, 300'000);
  EXPECT_EQ(seen.front().length, 300'000);
  EXPECT_FALSE(seen.front().ended);
  EXPECT_TRUE(seen.back().ended);
}

TEST_F(QtMediaBytesTest, AUrlFromAnOffsetAsksForTheRest) {
  struct Case {
    const char* target;
    std::int64_t expectedFirst;
  };
  const Case cases[] = {
      {"/song", 123'457},
      {"/norange", 0},  // a server that ignores the range sends it all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto before = server.requests().size();
    auto bytes = opener.open(MediaSource::url(link(c.target)), 123'457);
    ASSERT_TRUE(waitEnded(bytes));
    EXPECT_EQ(bytes->failure(), "");
    EXPECT_EQ(bytes->first(), c.expectedFirst);
    EXPECT_EQ(bytes->end(), 300'000);
    EXPECT_EQ(bytes->length(), 300'000);
    EXPECT_EQ(held(*bytes), song.substr(static_cast<std::size_t>(c.expectedFirst)));
    // Exactly one new request per case, asking from the offset whatever the server then does with
    // it.
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=123457-");
  }
}

TEST_F(QtMediaBytesTest, AFailedDownloadEndsWithAShortTextAndOneLogLine) {
  // Nothing after the head: a stall mid-reply.
  ThreadedHttpPeer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "a", 100'000, 8s,
                           20s);
  struct Case {
    const char* what;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"an expired link", link("/forbidden"), "HTTP 403"},
      {"a body cut short", link("/cut"), "yarıda kesildi"},
      {"no server", "http://127.0.0.1:" + std::to_string(refusedPort()) + "/song?signature=0123abcd",
       "ulaşılamadı"},
      {"no reply", link("/silent"), "zamanında"},
      {"a stall after the head", stalled.url("/song?signature=0123abcd"), "zamanında"},
  };
  // A 300 ms limit makes the stall and no-reply cases fail quickly instead of waiting on the
  // peer's 20 s pause.
  QtMediaBytesOpener quick(nullptr, DownloadLimits{300ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedDebugLogCapture log;
    auto bytes = quick.open(MediaSource::url(c.url), 0);
    int calls = 0;
    bytes->setListener([&] { ++calls; });
    ASSERT_TRUE(waitEnded(bytes));
    EXPECT_NE(bytes->failure().find(c.expected), std::string::npos) << bytes->failure();
    EXPECT_TRUE(runQtUntil([&] { return calls > 0; }, 5s)) << "the end is told";
    // With no length known, value_or(1) requires end() to be 0, so a body such as the 403's
    // "expired" must not be counted as held bytes.
    EXPECT_LT(bytes->end(), bytes->length().value_or(1)) << "no error body taken as media";
    ASSERT_EQ(log.lines().size(), 1u);
    // Neither the host nor the signature of the link may appear in the failure text or the log
    // line.
    for (const std::string& text : {bytes->failure(), log.lines()[0]}) {
      EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
      EXPECT_EQ(text.find("0123abcd"), std::string::npos) << text;
    }
  }
}

TEST_F(QtMediaBytesTest, AStreamOfADownloadUnderWayIsFetchedOnce) {
  // A million bytes at 16 KiB per 10 ms take about 0.6 s to arrive, long enough for a stream to
  // meet the download while it is still running.
  song = media(1'000'000);
  server.setPacing(16 * 1024, 10ms);
  struct Case {
    const char* what;
    std::int64_t from;
    std::size_t requests;
  };
  // From 0 or from 200,000 the stream reads from the cache's download; from 800,000 it makes its
  // own ranged request as well.
  const Case cases[] = {
      {"from the start", 0, 1},
      {"from a little ahead of the download", 200'000, 1},
      {"from far beyond the download", 800'000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = server.requests().size();
    auto shared = cache(std::string("media-") + std::to_string(c.from));
    QtMediaBytesOpener withCache(shared);
    auto download = shared->download(link("/song"), "song:1");
    auto bytes = withCache.open(MediaSource::url(link("/song")), c.from);
    ASSERT_TRUE(waitEnded(bytes));
    ASSERT_TRUE(waitFor(download, 10s));
    EXPECT_EQ(bytes->failure(), "");
    // A stream that shares the download may hold bytes from before its offset, so first() can be
    // below from.
    EXPECT_LE(bytes->first(), c.from);
    EXPECT_EQ(bytes->length(), 1'000'000);
    EXPECT_EQ(held(*bytes), song.substr(static_cast<std::size_t>(bytes->first())));
    // The cache stores it as ever.
    ASSERT_EQ(failureText(download), "");
    EXPECT_EQ(readFile(download.get().path), song);
    ASSERT_EQ(server.requests().size(), before + c.requests);
    // The two requests of the last case may reach the server in either order.
    std::vector<std::optional<std::string>> ranges;
    for (auto i = before; i < server.requests().size(); ++i) {
      if (auto range = server.requests()[i].header("Range")) ranges.push_back(range);
    }
    // Only the stream's own request carries a Range, so there is one fewer range than requests,
    // and it asks from 800,000.
    EXPECT_EQ(ranges.size(), c.requests - 1);
    if (!ranges.empty()) {
      EXPECT_EQ(ranges[0], "bytes=800000-");
    }
  }
}

TEST_F(QtMediaBytesTest, AHolderThatLetsGoHearsNothingMoreAndEndsOnlyARequestOfItsOwn) {
  song = media(1'000'000);
  server.setPacing(16 * 1024, 10ms);
  struct Case {
    const char* what;
    bool underTheCache;
  };
  const Case cases[] = {{"requests of their own", false}, {"the cache's download", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int closedBefore = server.closedByClient();
    auto shared = cache(c.underTheCache ? "shared" : "own");
    QtMediaBytesOpener withCache(shared);
    std::optional<Task<CachedMediaFile>> download;
    if (c.underTheCache) download = shared->download(link("/song"), "song:1");
    // Two holders of the same link from the same opener, opened one after the other.
    auto kept = withCache.open(MediaSource::url(link("/song")), 0);
    auto gone = withCache.open(MediaSource::url(link("/song")), 0);
    int goneCalls = 0;
    gone->setListener([&] { ++goneCalls; });
    // Let go from inside the other's listener: sharing one download, the one let go has a call
    // on its way for the same bytes.
    int callsAtRelease = -1;
    kept->setListener([&] {
      // Releases gone on the first call after gone has received bytes; once gone is null, later
      // calls do nothing.
      if (!gone || gone->end() == 0) return;
      gone.reset();
      callsAtRelease = goneCalls;
    });
    ASSERT_TRUE(waitEnded(kept));
    EXPECT_EQ(kept->failure(), "");
    EXPECT_EQ(held(*kept), song);
    ASSERT_EQ(gone, nullptr);
    // Any call to gone's listener that was already queued when it was released must not arrive.
    EXPECT_EQ(goneCalls, callsAtRelease) << "no listener call after the holder let go";
    if (c.underTheCache) {
      ASSERT_TRUE(waitFor(*download, 10s));
      ASSERT_EQ(failureText(*download), "");
      EXPECT_EQ(readFile(download->get().path), song);
      // The cache's download goes on for others, so releasing a holder must not close any
      // connection to the server.
      EXPECT_EQ(server.closedByClient(), closedBefore);
    } else {
      // A holder with a request of its own closes that connection when it is released.
      EXPECT_TRUE(runQtUntil([&] { return server.closedByClient() > closedBefore; }, 5s));
    }
  }
}

}  // namespace
}  // namespace tevano::testing
