// The backend adapter's HTTPS functions and schedule clock over the real Qt HTTP and SNTP
// clients, against local peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/services/firebase_audio_source.h"
#include "base/json.h"
#include "base/time/time_zone.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/qt/qt_http_client.h"
#include "platform/qt/sntp_client.h"
#include "qt_test_support.h"
#include "support/fake_authentication.h"
#include "support/test_time_zones.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::FakeAuthentication;
using testing::LocalHttpServer;
using testing::LocalNtpResponder;
using testing::RecordedHttpRequest;
using testing::waitFor;

// Expected user-facing texts of branch-code failures: replies with no usable body, an HTML page,
// undecodable bytes, silence and a refused port all end with this one.
const std::string kConnectionFailed = "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";
// Expected for a branch-code error reply that carries no message of its own, and for a non-200
// success status.
const std::string kBranchCodeFailed = "Şube kodu doğrulanamadı.";
// Expected for signed-URL error replies without a message, NOT_FOUND included, and for a 201 that
// carries a result.
const std::string kSignedUrlFailed = "Oynatma linki alınamadı.";
// Expected when a 200 signed-URL reply has an empty URL or no result at all.
const std::string kNoPlayableMedia = "Çalınabilir medya bulunamadı.";

// Default headers of every Reply, so a case states Content-Type only when it tests another one or
// none.
const HttpHeaders kJson{{"Content-Type", "application/json"}};

// How a call ended: a value, an AudioSourceException, or another failure of a known kind.
struct Outcome {
  // Compared as plain strings in the case tables, so the exact spelling matters.
  std::string kind;  // "value", "audio source", "format", "timeout", "transport", "other"
  std::string text;  // the value, or the failure's message
  // Only an AudioSourceException can set this; every other kind leaves it false.
  bool notFound = false;
};

// task.get() rethrows the task's failure, and the handlers turn it into a kind. The specific
// handlers come before std::exception, which would otherwise take any of them that derive from it.
// `show` renders the value as text so venues and URLs compare alike.
template <class T, class Show>
Outcome outcomeOf(const Task<T>& task, Show show) {
  try {
    return {"value", show(task.get())};
  } catch (const AudioSourceException& e) {
    return {"audio source", e.message, e.notFound};
  } catch (const HttpFormatError& e) {
    return {"format", e.what()};
  } catch (const HttpTimeoutError& e) {
    return {"timeout", e.what()};
  } catch (const HttpTransportError& e) {
    return {"transport", e.what()};
  } catch (const std::exception& e) {
    return {"other", e.what()};
  }
}

// A found venue is compared through its JSON dump, so two venues match exactly when their dumps
// do; a NOT_FOUND branch code shows as "absent".
std::string showVenue(const std::optional<Venue>& venue) {
  return venue ? venue->toJson().dump() : "absent";
}
std::string showUrl(const std::string& url) {
  return url;
}

// One way the server answers (or does not).
struct Reply {
  // Sent as the status line with the reason "Reason" whatever the code.
  int status = 200;
  HttpHeaders headers = kJson;
  std::string body;
  // When set, the handler returns nothing, so the client waits until its bound runs out.
  bool silent = false;
};

class HttpsFunctionsTest : public ::testing::Test {
 protected:
  HttpsFunctionsTest() {
    // The handler reads `reply` at request time, so a test only assigns `reply` before each call.
    server.setHandler([this](const RecordedHttpRequest&) -> std::optional<std::string> {
      if (reply.silent) return std::nullopt;
      return LocalHttpServer::reply(reply.status, "Reason", reply.headers, reply.body);
    });
  }

  FirebaseAudioSource adapter(Duration httpsBound = FirebaseAudioSource::kHttpsTimeout) {
    // Only authentication and HTTP are given; the server's root URL makes requests arrive as
    // "/validateBranchCode" and similar targets.
    return FirebaseAudioSource(BackendClients{nullptr, auth, nullptr, http, nullptr},
                               server.url("/"), httpsBound);
  }

  // Each call builds a fresh adapter, so a bound given here applies to this call alone.
  Outcome validate(const std::string& code, Duration bound = FirebaseAudioSource::kHttpsTimeout) {
    auto source = adapter(bound);
    auto task = source.validateVenueCode(code);
    EXPECT_TRUE(waitFor(task, 10s));
    return outcomeOf(task, showVenue);
  }

  Outcome streamUrl(const PlaylistMediaItem& item,
                    Duration bound = FirebaseAudioSource::kHttpsTimeout) {
    auto source = adapter(bound);
    auto task = source.getStreamUrl(venue, item);
    EXPECT_TRUE(waitFor(task, 10s));
    return outcomeOf(task, showUrl);
  }

  // Callers first make sure at least one request was recorded, as the branch-code table asserts.
  const RecordedHttpRequest& lastRequest() const { return server.requests().back(); }

  QtEventLoop loop;
  LocalHttpServer server;
  Reply reply;
  std::shared_ptr<FakeAuthentication> auth = std::make_shared<FakeAuthentication>();
  std::shared_ptr<QtHttpClient> http = std::make_shared<QtHttpClient>();
  // The second field, "owner-7", reappears as userId in the announcement request body.
  Venue venue{"İST-01", "owner-7", "branch-3", "Kadıköy", "plan-1", "Yaz", false};
  PlaylistMediaItem song{"song-9", "Şarkı", "3:05", PlaylistItemType::song};
  PlaylistMediaItem announcement{"ann-2", "Anons", "0:30", PlaylistItemType::announcement};
};

TEST_F(HttpsFunctionsTest, TheHttpsBoundIsFifteenSeconds) {
  EXPECT_EQ(FirebaseAudioSource::kHttpsTimeout, 15s);
}

// Each case sends the same code through a fresh adapter and checks both the ending and the request
// that reached the server.
TEST_F(HttpsFunctionsTest, BranchCodeRepliesEndAsTheFailureTableSays) {
  const Venue full{"K-42", "u1", "b1", "Göztepe Çarşı", "p1", "Kış Planı", true};
  struct Case {
    const char* situation;
    Reply reply;
    Outcome expected;
  };
  // The Latin-1 case decodes by the declared charset into the Turkish names; the same kind of
  // bytes under a declared UTF-8 end as a connection failure.
  const Case cases[] = {
      {"status 200",
       {200, kJson,
        R"({"result":{"userId":"u1","branchId":"b1","branchName":"Göztepe Çarşı","planId":"p1",)"
        R"("planName":"Kış Planı","canChangePlaylistSongs":true}})"},
       {"value", full.toJson().dump()}},
      {"NOT_FOUND, whatever its message",
       {404, kJson, R"({"error":{"status":"NOT_FOUND","message":"Böyle bir şube yok"}})"},
       {"value", "absent"}},
      {"another error with a message",
       {400, kJson, R"({"error":{"status":"FAILED_PRECONDITION","message":"Şube pasif."}})"},
       {"audio source", "Şube pasif."}},
      {"an error without a message",
       {500, kJson, R"({"error":{"status":"INTERNAL"}})"},
       {"audio source", kBranchCodeFailed}},
      {"201 with a result takes the error branch",
       {201, kJson, R"({"result":{"userId":"u1","branchId":"b1"}})"},
       {"audio source", kBranchCodeFailed}},
      {"204 without a body", {204, {}, ""}, {"audio source", kConnectionFailed}},
      {"502 with an HTML page",
       {502, {{"Content-Type", "text/html"}}, "<html><body>502 Bad Gateway</body></html>"},
       {"audio source", kConnectionFailed}},
      {"a Latin-1 reply",
       {200,
        {{"Content-Type", "application/json; charset=ISO-8859-1"}},
        "{\"result\":{\"userId\":\"u1\",\"branchId\":\"b1\",\"branchName\":\"G\xf6ztepe \xc7i\xe7"
        "ek\",\"planId\":\"p1\",\"planName\":\"K\xfc\xe7\xfck\",\"canChangePlaylistSongs\":true}}"},
       {"value", Venue{"K-42", "u1", "b1", "Göztepe Çiçek", "p1", "Küçük", true}.toJson().dump()}},
      {"bytes not valid in the declared UTF-8",
       {200,
        {{"Content-Type", "application/json; charset=utf-8"}},
        "{\"result\":{\"branchName\":\"G\xf6z\"}}"},
       {"audio source", kConnectionFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    reply = c.reply;
    // Surrounding spaces and a tab, yet the body below carries "K-42": the code is trimmed before
    // sending.
    auto outcome = validate("  K-42\t");
    EXPECT_EQ(outcome.kind, c.expected.kind) << outcome.text;
    EXPECT_EQ(outcome.text, c.expected.text);
    // Branch-code calls never mark notFound; NOT_FOUND becomes an absent value instead.
    EXPECT_FALSE(outcome.notFound);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(lastRequest().target, "/validateBranchCode");
    // Compared as parsed JSON, so key order and spacing in the body do not matter.
    EXPECT_EQ(Json::parse(lastRequest().body), Json::parse(R"({"data":{"code":"K-42"}})"));
  }
}

TEST_F(HttpsFunctionsTest, ABranchCodeCallThatGetsNoReplyEndsAsAConnectionFailure) {
  reply.silent = true;
  const Instant start = loop.now();
  // With a 300 ms bound and no reply, at least 300 ms pass before the timeout is translated into
  // the connection text.
  auto outcome = validate("K-42", 300ms);
  EXPECT_EQ(outcome.kind, "audio source");
  EXPECT_EQ(outcome.text, kConnectionFailed);
  EXPECT_GE(loop.now() - start, 300ms);

  // Nothing answers on the refused port, which ends in the same connection text as a silent
  // server.
  server.setHandler(nullptr);
  auto refused =
      FirebaseAudioSource(BackendClients{nullptr, auth, nullptr, http, nullptr},
                          "http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/");
  auto task = refused.validateVenueCode("K-42");
  ASSERT_TRUE(waitFor(task));
  auto refusedOutcome = outcomeOf(task, showVenue);
  EXPECT_EQ(refusedOutcome.kind, "audio source");
  EXPECT_EQ(refusedOutcome.text, kConnectionFailed);
}

TEST_F(HttpsFunctionsTest, TheBranchCodeCarriesABearerTokenOnlyWhenSomeoneIsSignedIn) {
  // An empty result still counts as a value.
  reply = {200, kJson, R"({"result":{}})"};
  auto anonymous = validate("K-42");
  EXPECT_EQ(anonymous.kind, "value");
  EXPECT_EQ(lastRequest().header("Authorization"), std::nullopt);
  EXPECT_EQ(lastRequest().header("Content-Type"), "application/json");
  // The branch-code call never signs in on its own; the header appears only once a user and token
  // exist.
  EXPECT_EQ(auth->signInCount(), 0);

  auth->setCurrentUser(AuthUser{"device-user", true});
  auth->setIdToken("id-token-1");
  validate("K-42");
  EXPECT_EQ(lastRequest().header("Authorization"), "Bearer id-token-1");
}

TEST_F(HttpsFunctionsTest, SignedUrlRepliesEndAsTheFailureTableSays) {
  struct Case {
    const char* situation;
    Reply reply;
    Outcome expected;
  };
  const Case cases[] = {
      {"status 200 with a URL",
       {200, kJson, R"({"result":{"url":"https://media.example/s?sig=a%2Fb"}})"},
       {"value", "https://media.example/s?sig=a%2Fb"}},
      {"200 with an empty URL",
       {200, kJson, R"({"result":{"url":""}})"},
       {"audio source", kNoPlayableMedia}},
      {"200 without a result", {200, kJson, R"({})"}, {"audio source", kNoPlayableMedia}},
      {"NOT_FOUND with a message",
       {404, kJson, R"({"error":{"status":"NOT_FOUND","message":"Şarkı silinmiş."}})"},
       {"audio source", "Şarkı silinmiş.", true}},
      {"NOT_FOUND without a message",
       {404, kJson, R"({"error":{"status":"NOT_FOUND"}})"},
       {"audio source", kSignedUrlFailed, true}},
      {"another error with a message",
       {403, kJson, R"({"error":{"status":"PERMISSION_DENIED","message":"Yetki yok."}})"},
       {"audio source", "Yetki yok."}},
      {"an error without a message",
       {500, kJson, R"({"error":{}})"},
       {"audio source", kSignedUrlFailed}},
      {"201 with a result takes the error branch",
       {201, kJson, R"({"result":{"url":"https://media.example/s"}})"},
       {"audio source", kSignedUrlFailed}},
      {"204 without a body", {204, {}, ""}, {"format", ""}},
      {"502 with an HTML page",
       {502, {{"Content-Type", "text/html; charset=utf-8"}}, "<html>Bad Gateway</html>"},
       {"format", ""}},
      {"a Latin-1 error message",
       {404,
        {{"Content-Type", "application/json; charset=latin1"}},
        "{\"error\":{\"status\":\"NOT_FOUND\",\"message\":\"Par\xe7"
        "a y\xfcklenemedi\"}}"},
       {"audio source", "Parça yüklenemedi", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    reply = c.reply;
    auto outcome = streamUrl(song);
    EXPECT_EQ(outcome.kind, c.expected.kind) << outcome.text;
    // A format failure's text comes from the HTTP client, so only its kind is checked.
    if (c.expected.kind != "format") {
      EXPECT_EQ(outcome.text, c.expected.text);
    }
    EXPECT_EQ(outcome.notFound, c.expected.notFound);
  }
}

TEST_F(HttpsFunctionsTest, SignedUrlCallsSignInFirstAndSendTheItemsKeys) {
  reply = {200, kJson, R"({"result":{"url":"https://media.example/1"}})"};
  EXPECT_EQ(streamUrl(song).text, "https://media.example/1");
  // The first signed-URL call signs in; the second stays at one sign-in.
  EXPECT_EQ(auth->signInCount(), 1);
  EXPECT_EQ(lastRequest().target, "/getSignedSongUrl");
  EXPECT_EQ(Json::parse(lastRequest().body), Json::parse(R"({"data":{"songId":"song-9"}})"));
  const auto bearer = lastRequest().header("Authorization");
  ASSERT_TRUE(bearer.has_value());
  EXPECT_EQ(bearer->rfind("Bearer ", 0), 0u);
  EXPECT_GT(bearer->size(), std::string("Bearer ").size());

  EXPECT_EQ(streamUrl(announcement).text, "https://media.example/1");
  EXPECT_EQ(auth->signInCount(), 1);
  EXPECT_EQ(lastRequest().target, "/getSignedAnnouncementUrl");
  // Compared as raw text, so the order userId then announcementId is part of what is checked.
  EXPECT_EQ(lastRequest().body, R"({"data":{"userId":"owner-7","announcementId":"ann-2"}})");
}

TEST_F(HttpsFunctionsTest, SignedUrlCallsThatGetNoReplyFailUntranslated) {
  reply.silent = true;
  const Instant start = loop.now();
  auto outcome = streamUrl(song, 300ms);
  // Unlike the branch code, silence reaches the caller as the client's own timeout, and a refused
  // port as a transport failure.
  EXPECT_EQ(outcome.kind, "timeout") << outcome.text;
  EXPECT_GE(loop.now() - start, 300ms);

  auto refused =
      FirebaseAudioSource(BackendClients{nullptr, auth, nullptr, http, nullptr},
                          "http://127.0.0.1:" + std::to_string(testing::refusedPort()) + "/");
  auto task = refused.getStreamUrl(venue, song);
  ASSERT_TRUE(waitFor(task));
  EXPECT_EQ(outcomeOf(task, showUrl).kind, "transport");
}

// The schedule clock over the real SNTP client.
class ScheduleClockTest : public ::testing::Test {
 protected:
  DateTime serverTime(const std::string& host, Duration bound) {
    // Only the SNTP client is given, aimed at the local responder's port; the HTTP base URL goes
    // unused by getServerTime.
    auto source =
        FirebaseAudioSource(BackendClients{nullptr, nullptr, nullptr, nullptr,
                                           std::make_shared<SntpClient>(host, bound, ntp.port())},
                            "http://127.0.0.1:1/");
    auto task = source.getServerTime();
    EXPECT_TRUE(waitFor(task, 10s));
    return task.get();
  }

  // How far the reading stands from the PC's clock shifted by `expected`, in milliseconds.
  long long deviationMs(const DateTime& reading, Duration expected) {
    // Example: with the responder at -2 h 30 min, the expected shift is 3 h - 2 h 30 min = 30 min,
    // so a correct reading lies about 30 minutes after loop.now().
    return std::chrono::duration_cast<std::chrono::milliseconds>(reading.instant() -
                                                                 (loop.now() + expected))
        .count();
  }

  QtEventLoop loop;
  LocalNtpResponder ntp;
  // The PC's zone is UTC, so the expected shift of 3 h comes from the clock itself, not from the
  // PC's offset.
  ScopedLocalTimeZone pcZone{TimeZone::utc()};
};

TEST_F(ScheduleClockTest, AReplyWithAKnownOffsetShiftsTheReadingByIt) {
  // Network time is 2 h 30 min behind the PC's clock; plus 3 h, the reading lands 30 min ahead of
  // it.
  ntp.setClockOffset(-(2h + 30min));
  auto reading = serverTime("127.0.0.1", 2s);
  EXPECT_FALSE(reading.isUtc());
  // On a PC in UTC the reading's fields are those of network time + 3 h.
  EXPECT_NEAR(deviationMs(reading, 3h - (2h + 30min)), 0, 1000);
  // One request: the reading came from a single exchange.
  EXPECT_EQ(ntp.requests().size(), 1u);
}

// In both cases the reading must fall back to the PC clock plus 3 h; a used answer would be 7 h
// further off and fail the 1 s tolerance.
TEST_F(ScheduleClockTest, WithoutAReplyThePcClockIsUsedOnceTheBoundHasPassed) {
  struct Case {
    const char* situation;
    std::string host;
    LocalNtpResponder::Mode mode;
  };
  const Case cases[] = {
      {"a reply that never comes", "127.0.0.1", LocalNtpResponder::Mode::silent},
      {"a host that does not resolve", "no-such-host..invalid", LocalNtpResponder::Mode::answer},
  };
  ntp.setClockOffset(7h);  // an answer, were one used, would show
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    ntp.setMode(c.mode);
    // The 300 ms bound keeps each fallback short while still letting it run out.
    auto reading = serverTime(c.host, 300ms);
    EXPECT_NEAR(deviationMs(reading, 3h), 0, 1000);
  }
}

}  // namespace
}  // namespace tevano
