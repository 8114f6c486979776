/*
 * Tests how FirebaseAudioSource calls its HTTPS callable functions over a fake HTTP client, fake
 * authentication and a virtual loop. It covers the request shape: the URL, the body wrapped in
 * "data", Content-Type, an optional bearer token and a per-request timeout. It also covers the
 * time bound and how each reply becomes a result, an absence or an error. Table tests build a
 * fresh AdapterFixture per row, so no scripted reply or request log carries over.
 * validateVenueCode turns every failure into fixed texts, except where the server supplies a
 * message, while getStreamUrl lets format, transport, timeout and authentication errors through as
 * their own types.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_test_support.h"

namespace tevano {
namespace {

using testing::AdapterFixture;
using testing::audioSourceFailure;
using testing::failureOf;
using testing::FakeHttpReply;
using testing::findHeader;

// Messages the adapter puts in AudioSourceException; tests compare them byte for byte.
const std::string kConnectionText = "Bağlantı hatası. İnternet bağlantınızı kontrol edin.";
const std::string kBranchCodeText = "Şube kodu doğrulanamadı.";
const std::string kSignedUrlText = "Oynatma linki alınamadı.";
const std::string kNoMediaText = "Çalınabilir medya bulunamadı.";
const std::string kSignInText =
    "Kimlik doğrulanamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.";

// Every field a venue reads, each present and of the right type.
const Json kFullResult = {{"userId", "owner-1"},     {"branchId", "branch-9"},
                          {"branchName", "Kadıköy"}, {"planId", "plan-3"},
                          {"planName", "Hafta içi"}, {"canChangePlaylistSongs", true}};

// Absent arguments leave the field out entirely, so replies can carry an error with no status or
// no message.
Json errorBody(std::optional<std::string> status, std::optional<std::string> message) {
  Json error = Json::object();
  if (status) error["status"] = *status;
  if (message) error["message"] = *message;
  return Json{{"error", error}};
}

PlaylistMediaItem song(std::string id) {
  PlaylistMediaItem item;
  item.id = std::move(id);
  item.type = PlaylistItemType::song;
  return item;
}

PlaylistMediaItem announcement(std::string id) {
  PlaylistMediaItem item;
  item.id = std::move(id);
  item.type = PlaylistItemType::announcement;
  return item;
}

// Only userId varies between tests; announcement requests send it.
Venue venueOf(std::string userId) {
  Venue venue;
  venue.code = "K1";
  venue.userId = std::move(userId);
  venue.branchId = "b1";
  return venue;
}

class HttpsFunctionsTest : public ::testing::Test, protected AdapterFixture {};

// With no bound given, the default applies: the call is still pending one tick before 15 s and
// done at exactly 15 s. The request's own timeout carries the same value.
TEST_F(HttpsFunctionsTest, DefaultBoundIsFifteenSeconds) {
  EXPECT_EQ(FirebaseAudioSource::kHttpsTimeout, std::chrono::seconds(15));
  FirebaseAudioSource defaults(BackendClients{nullptr, auth, nullptr, http, nullptr}, kBaseUrl);
  http->script(url("validateBranchCode"), FakeHttpReply::noAnswer());
  auto task = defaults.validateVenueCode("K1");
  loop.advance(std::chrono::seconds(15) - Duration(1));
  EXPECT_FALSE(task.done());
  loop.advance(Duration(1));
  ASSERT_TRUE(task.done());
  EXPECT_EQ(http->requests().at(0).timeout, std::chrono::seconds(15));
}

// Leading and trailing blanks, including tab, newline and no-break space, are cut before sending.
// The trimmed code is also what the venue stores. With no user, no token is sent and no sign-in is
// started.
TEST_F(HttpsFunctionsTest, BranchCodeIsPostedTrimmedWithoutTokenWhenNobodyIsSignedIn) {
  http->script(url("validateBranchCode"), FakeHttpReply::json(200, {{"result", kFullResult}}));
  auto task = source.validateVenueCode(" \t K-12\u00a0\n");
  loop.runUntilIdle();

  ASSERT_EQ(http->requests().size(), 1u);
  const HttpRequest& request = http->requests()[0];
  EXPECT_EQ(request.url, "https://functions.test/validateBranchCode");
  // The body is compared as exact text, so key order and spacing matter.
  EXPECT_EQ(request.body, R"({"data":{"code":"K-12"}})");
  ASSERT_NE(findHeader(request, "Content-Type"), nullptr);
  EXPECT_EQ(*findHeader(request, "Content-Type"), "application/json");
  EXPECT_EQ(findHeader(request, "Authorization"), nullptr);
  EXPECT_EQ(request.timeout, kBound);
  EXPECT_EQ(auth->signInCount(), 0);

  auto venue = task.get();
  ASSERT_TRUE(venue.has_value());
  EXPECT_EQ(venue->code, "K-12");
}

// A signed-in user's token is fetched once; the fake records that single request with the argument
// false. No anonymous sign-in happens.
TEST_F(HttpsFunctionsTest, BranchCodeCarriesTheTokenOfASignedInUser) {
  auth->setCurrentUser(AuthUser{"owner", true});
  auth->setIdToken("id-token-1");
  http->script(url("validateBranchCode"), FakeHttpReply::json(200, {{"result", kFullResult}}));
  auto task = source.validateVenueCode("K1");
  loop.runUntilIdle();
  task.get();
  ASSERT_NE(findHeader(http->requests().at(0), "Authorization"), nullptr);
  EXPECT_EQ(*findHeader(http->requests().at(0), "Authorization"), "Bearer id-token-1");
  EXPECT_EQ(auth->idTokenRequests(), std::vector<bool>{false});
  EXPECT_EQ(auth->signInCount(), 0);
}

// Codes made only of ASCII or Unicode blanks, a byte-order mark included, end as absent without
// any request or sign-in.
TEST_F(HttpsFunctionsTest, CodeThatIsOnlyBlanksIsAbsentWithoutAnyRequest) {
  for (const char* code : {"", "   ", "\t\r\n", "\u00a0 \u3000", "\ufeff"}) {
    auto task = source.validateVenueCode(code);
    loop.runUntilIdle();
    EXPECT_FALSE(task.get().has_value()) << "code \"" << code << "\"";
  }
  EXPECT_TRUE(http->requests().empty());
  EXPECT_EQ(auth->signInCount(), 0);
}

// One scripted reply and how validateVenueCode must end for it.
struct BranchCodeRow {
  const char* what;
  FakeHttpReply reply;
  // Exactly one of: a venue (as stored), absent, or the text of the AudioSourceException.
  std::optional<Json> venue;
  std::optional<std::string> message;
};

// Success rows: a 200 with a result is parsed, missing fields become empty strings or false, and
// nulls count as missing. branchId falls back to the code only when it is absent, not when it is
// empty. An error beside a result is ignored, and a declared Latin-1 body is decoded. A NOT_FOUND
// status in exact upper case gives an absent venue, even when its message has the wrong type.
TEST(HttpsFunctionReplies, BranchCodeReplies) {
  // Failure rows: another error gives the server's message, or kBranchCodeText when it has none. A
  // non-200 status, even a 201 with a result, gives kBranchCodeText. Non-JSON bodies, wrongly
  // typed fields or errors, mismatched charsets and refused connections give kConnectionText.
  const std::vector<BranchCodeRow> rows = {
      {"200 with a full result", FakeHttpReply::json(200, {{"result", kFullResult}}),
       Json{{"code", "K1"},
            {"userId", "owner-1"},
            {"branchId", "branch-9"},
            {"branchName", "Kadıköy"},
            {"planId", "plan-3"},
            {"planName", "Hafta içi"},
            {"canChangePlaylistSongs", true}},
       std::nullopt},
      {"200 without a result", FakeHttpReply::json(200, Json::object()),
       Json{{"code", "K1"},
            {"userId", ""},
            {"branchId", "K1"},
            {"branchName", ""},
            {"planId", ""},
            {"planName", ""},
            {"canChangePlaylistSongs", false}},
       std::nullopt},
      {"200 with nulls and an empty branch id",
       FakeHttpReply::json(
           200, {{"result",
                  {{"userId", nullptr}, {"branchId", ""}, {"canChangePlaylistSongs", nullptr}}}}),
       Json{{"code", "K1"},
            {"userId", ""},
            {"branchId", ""},
            {"branchName", ""},
            {"planId", ""},
            {"planName", ""},
            {"canChangePlaylistSongs", false}},
       std::nullopt},
      {"200 with a result and an error",
       FakeHttpReply::json(200, {{"result", kFullResult}, {"error", "ignored"}}),
       Json{{"code", "K1"},
            {"userId", "owner-1"},
            {"branchId", "branch-9"},
            {"branchName", "Kadıköy"},
            {"planId", "plan-3"},
            {"planName", "Hafta içi"},
            {"canChangePlaylistSongs", true}},
       std::nullopt},
      {"Latin-1 reply",
       FakeHttpReply::text(200, "application/json; charset=ISO-8859-1",
                           "{\"result\":{\"branchName\":\"G\xF6ztepe \xDCmraniye\"}}"),
       Json{{"code", "K1"},
            {"userId", ""},
            {"branchId", "K1"},
            {"branchName", "Göztepe Ümraniye"},
            {"planId", ""},
            {"planName", ""},
            {"canChangePlaylistSongs", false}},
       std::nullopt},
      {"NOT_FOUND", FakeHttpReply::json(404, errorBody("NOT_FOUND", "Bu kod yok")), std::nullopt,
       std::nullopt},
      {"NOT_FOUND with a message of the wrong kind",
       FakeHttpReply::json(404, {{"error", {{"status", "NOT_FOUND"}, {"message", 7}}}}),
       std::nullopt, std::nullopt},
      {"an error with a message",
       FakeHttpReply::json(400, errorBody("INVALID_ARGUMENT", "Kod eksik")), std::nullopt,
       "Kod eksik"},
      {"an error without a message", FakeHttpReply::json(500, errorBody("INTERNAL", std::nullopt)),
       std::nullopt, kBranchCodeText},
      {"a status without an error", FakeHttpReply::json(500, Json::object()), std::nullopt,
       kBranchCodeText},
      {"NOT_FOUND in lower case", FakeHttpReply::json(404, errorBody("not_found", std::nullopt)),
       std::nullopt, kBranchCodeText},
      {"201 with a result", FakeHttpReply::json(201, {{"result", kFullResult}}), std::nullopt,
       kBranchCodeText},
      {"204 without a body", FakeHttpReply::text(204, "", ""), std::nullopt, kConnectionText},
      {"502 with an HTML page",
       FakeHttpReply::text(502, "text/html", "<html><body>Bad Gateway</body></html>"), std::nullopt,
       kConnectionText},
      {"a JSON list", FakeHttpReply::json(200, Json::array({1, 2})), std::nullopt, kConnectionText},
      {"a result that is not an object", FakeHttpReply::json(200, {{"result", "K1"}}), std::nullopt,
       kConnectionText},
      {"a number where a text belongs", FakeHttpReply::json(200, {{"result", {{"userId", 5}}}}),
       std::nullopt, kConnectionText},
      {"a text where the flag belongs",
       FakeHttpReply::json(200, {{"result", {{"canChangePlaylistSongs", "true"}}}}), std::nullopt,
       kConnectionText},
      {"an error that is not an object", FakeHttpReply::json(400, {{"error", "boom"}}),
       std::nullopt, kConnectionText},
      {"an error message that is not a text",
       FakeHttpReply::json(400, {{"error", {{"status", "INTERNAL"}, {"message", 5}}}}),
       std::nullopt, kConnectionText},
      {"UTF-8 declared, Latin-1 sent",
       FakeHttpReply::text(200, "application/json; charset=utf-8",
                           "{\"result\":{\"branchName\":\"G\xF6ztepe\"}}"),
       std::nullopt, kConnectionText},
      {"no connection", FakeHttpReply::refused(), std::nullopt, kConnectionText},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh fixture per row keeps scripts and request logs from leaking between rows.
    AdapterFixture fixture;
    fixture.http->script(AdapterFixture::url("validateBranchCode"), row.reply);
    auto task = fixture.source.validateVenueCode("K1");
    fixture.loop.runUntilIdle();
    ASSERT_TRUE(task.done());
    auto failure = failureOf(task);
    if (row.message) {
      auto error = audioSourceFailure(failure);
      ASSERT_TRUE(error.has_value()) << "not an AudioSourceException";
      EXPECT_EQ(error->message, *row.message);
      // In every row notFound stays false; a missing code shows as an absent venue instead.
      EXPECT_FALSE(error->notFound);
    } else {
      ASSERT_EQ(failure, nullptr);
      auto venue = task.get();
      ASSERT_EQ(venue.has_value(), row.venue.has_value());
      if (venue) {
        // Comparing the stored JSON checks every field, the code included.
        EXPECT_EQ(venue->toJson(), *row.venue);
      }
    }
  }
}

// A failed token fetch for a signed-in user becomes the connection text, and nothing is sent.
TEST_F(HttpsFunctionsTest, BranchCodeWithoutAnIdTokenIsAConnectionFailure) {
  auth->setCurrentUser(AuthUser{"owner", true});
  auth->failIdToken(std::make_exception_ptr(std::runtime_error("token endpoint unreachable")));
  auto task = source.validateVenueCode("K1");
  loop.runUntilIdle();
  auto error = audioSourceFailure(failureOf(task));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, kConnectionText);
  EXPECT_TRUE(http->requests().empty());
}

// Both calls end at exactly the bound. The branch-code failure is mapped to the connection text,
// while the media call keeps HttpTimeoutError. The fake has no request left pending afterwards.
TEST_F(HttpsFunctionsTest, ServerThatNeverAnswersEndsEachCallAtTheBound) {
  auth->setCurrentUser(AuthUser{"owner", true});
  http->script(url("validateBranchCode"), FakeHttpReply::noAnswer());
  http->script(url("getSignedSongUrl"), FakeHttpReply::noAnswer());
  auto code = source.validateVenueCode("K1");
  auto media = source.getStreamUrl(venueOf("owner"), song("s1"));
  loop.advance(kBound - Duration(1));
  EXPECT_FALSE(code.done());
  EXPECT_FALSE(media.done());
  loop.advance(Duration(1));
  ASSERT_TRUE(code.done());
  ASSERT_TRUE(media.done());

  auto codeError = audioSourceFailure(failureOf(code));
  ASSERT_TRUE(codeError.has_value());
  EXPECT_EQ(codeError->message, kConnectionText);
  EXPECT_THROW(media.get(), HttpTimeoutError);
  EXPECT_EQ(http->pendingRequests(), 0);
}

// A reply scheduled after the bound arrives once the call has already timed out; the fake counts
// it as dropped and the task keeps its timeout error.
TEST_F(HttpsFunctionsTest, ReplyAfterTheBoundIsNotUsed) {
  auth->setCurrentUser(AuthUser{"owner", true});
  http->script(url("getSignedSongUrl"),
               FakeHttpReply::json(200, {{"result", {{"url", "https://cdn.test/late"}}}})
                   .delayedBy(kBound + std::chrono::seconds(1)));
  auto media = source.getStreamUrl(venueOf("owner"), song("s1"));
  loop.advance(kBound + std::chrono::seconds(5));
  EXPECT_THROW(media.get(), HttpTimeoutError);
  EXPECT_EQ(http->droppedLateReplies(), 1);
}

// A reply one tick inside the bound wins against the timeout.
TEST_F(HttpsFunctionsTest, ReplyJustInsideTheBoundIsUsed) {
  auth->setCurrentUser(AuthUser{"owner", true});
  http->script(url("getSignedSongUrl"),
               FakeHttpReply::json(200, {{"result", {{"url", "https://cdn.test/ok"}}}})
                   .delayedBy(kBound - Duration(1)));
  auto media = source.getStreamUrl(venueOf("owner"), song("s1"));
  loop.advance(kBound);
  EXPECT_EQ(media.get(), "https://cdn.test/ok");
}

// With no user, the first media call signs in anonymously; the later calls reuse that user, so
// sign-in runs once and every request carries the fake's anonymous token. A song request sends
// only songId, and an announcement request sends only userId and announcementId. The URL comes
// back unchanged, encoded characters included.
TEST_F(HttpsFunctionsTest, MediaRequestsSignInFirstAndSendOnlyTheirOwnArguments) {
  http->script(
      url("getSignedSongUrl"),
      FakeHttpReply::json(200, {{"result", {{"url", "https://cdn.test/song?sig=a%2Fb"}}}}));
  http->script(url("getSignedAnnouncementUrl"),
               FakeHttpReply::json(200, {{"result", {{"url", "https://cdn.test/ann"}}}}));
  auto first = source.getStreamUrl(venueOf("owner-7"), song("song-1"));
  loop.runUntilIdle();
  auto again = source.getStreamUrl(venueOf("owner-7"), song("song-1"));
  auto spoken = source.getStreamUrl(venueOf("owner-7"), announcement("ann-2"));
  loop.runUntilIdle();

  EXPECT_EQ(first.get(), "https://cdn.test/song?sig=a%2Fb");
  EXPECT_EQ(again.get(), "https://cdn.test/song?sig=a%2Fb");
  EXPECT_EQ(spoken.get(), "https://cdn.test/ann");
  EXPECT_EQ(auth->signInCount(), 1);

  // Nothing is cached: every call asks again.
  ASSERT_EQ(http->requests().size(), 3u);
  EXPECT_EQ(http->requests()[0].url, url("getSignedSongUrl"));
  EXPECT_EQ(http->requests()[0].body, R"({"data":{"songId":"song-1"}})");
  EXPECT_EQ(http->requests()[2].url, url("getSignedAnnouncementUrl"));
  EXPECT_EQ(http->requests()[2].body, R"({"data":{"userId":"owner-7","announcementId":"ann-2"}})");
  for (const auto& request : http->requests()) {
    ASSERT_NE(findHeader(request, "Authorization"), nullptr);
    EXPECT_EQ(*findHeader(request, "Authorization"), "Bearer token-anon-1");
  }
}

// Exactly one of url or message is set per row; notFound is checked only with a message.
struct MediaRow {
  const char* what;
  FakeHttpReply reply;
  std::optional<std::string> url;      // success
  std::optional<std::string> message;  // AudioSourceException
  bool notFound = false;
};

// A URL is returned as given, surrounding spaces kept. An empty, null or missing URL gives
// kNoMediaText. NOT_FOUND sets notFound, with the server's message or kSignedUrlText. Other errors
// give their message with notFound false. A numeric status or a non-200 status gives
// kSignedUrlText.
TEST(HttpsFunctionReplies, MediaUrlReplies) {
  const std::vector<MediaRow> rows = {
      {"200 with a URL", FakeHttpReply::json(200, {{"result", {{"url", " https://cdn.test/x "}}}}),
       " https://cdn.test/x ", std::nullopt},
      {"200 with an empty URL", FakeHttpReply::json(200, {{"result", {{"url", ""}}}}), std::nullopt,
       kNoMediaText},
      {"200 with a null URL", FakeHttpReply::json(200, {{"result", {{"url", nullptr}}}}),
       std::nullopt, kNoMediaText},
      {"200 with an empty result", FakeHttpReply::json(200, {{"result", Json::object()}}),
       std::nullopt, kNoMediaText},
      {"200 without a result", FakeHttpReply::json(200, Json::object()), std::nullopt,
       kNoMediaText},
      {"NOT_FOUND with a message",
       FakeHttpReply::json(404, errorBody("NOT_FOUND", "Şarkı silinmiş")), std::nullopt,
       "Şarkı silinmiş", true},
      {"NOT_FOUND without a message",
       FakeHttpReply::json(404, errorBody("NOT_FOUND", std::nullopt)), std::nullopt, kSignedUrlText,
       true},
      {"another error with a message",
       FakeHttpReply::json(403, errorBody("PERMISSION_DENIED", "Yetki yok")), std::nullopt,
       "Yetki yok"},
      {"a status that is a number", FakeHttpReply::json(404, {{"error", {{"status", 404}}}}),
       std::nullopt, kSignedUrlText},
      {"a status without an error", FakeHttpReply::json(500, Json::object()), std::nullopt,
       kSignedUrlText},
      {"201 with a result", FakeHttpReply::json(201, {{"result", {{"url", "https://cdn.test/x"}}}}),
       std::nullopt, kSignedUrlText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    AdapterFixture fixture;
    fixture.http->script(AdapterFixture::url("getSignedSongUrl"), row.reply);
    auto task = fixture.source.getStreamUrl(venueOf("owner"), song("s1"));
    fixture.loop.runUntilIdle();
    ASSERT_TRUE(task.done());
    if (row.url) {
      EXPECT_EQ(task.get(), *row.url);
    } else {
      auto error = audioSourceFailure(failureOf(task));
      ASSERT_TRUE(error.has_value()) << "not an AudioSourceException";
      EXPECT_EQ(error->message, *row.message);
      EXPECT_EQ(error->notFound, row.notFound);
    }
  }
}

// Failures of the request itself reach the player as they are.
TEST(HttpsFunctionReplies, MediaUrlFailuresThatPassUnchanged) {
  // Each row carries its own check because EXPECT_THROW needs the exception type at compile time;
  // captureless lambdas convert to the function pointer.
  struct Row {
    const char* what;
    FakeHttpReply reply;
    void (*expect)(const Task<std::string>&);
  };
  const std::vector<Row> rows = {
      {"204 without a body", FakeHttpReply::text(204, "", ""),
       [](const Task<std::string>& t) { EXPECT_THROW(t.get(), HttpFormatError); }},
      {"502 with an HTML page",
       FakeHttpReply::text(502, "text/html; charset=utf-8", "<h1>502</h1>"),
       [](const Task<std::string>& t) { EXPECT_THROW(t.get(), HttpFormatError); }},
      {"a URL that is a number", FakeHttpReply::json(200, {{"result", {{"url", 5}}}}),
       [](const Task<std::string>& t) { EXPECT_THROW(t.get(), HttpFormatError); }},
      {"a result that is a text", FakeHttpReply::json(200, {{"result", "https://cdn.test/x"}}),
       [](const Task<std::string>& t) { EXPECT_THROW(t.get(), HttpFormatError); }},
      {"an error that is a list", FakeHttpReply::json(500, {{"error", Json::array()}}),
       [](const Task<std::string>& t) { EXPECT_THROW(t.get(), HttpFormatError); }},
      {"an error message that is a flag",
       FakeHttpReply::json(404, {{"error", {{"status", "NOT_FOUND"}, {"message", true}}}}),
       [](const Task<std::string>& t) { EXPECT_THROW(t.get(), HttpFormatError); }},
      {"no connection", FakeHttpReply::refused(),
       [](const Task<std::string>& t) { EXPECT_THROW(t.get(), HttpTransportError); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    AdapterFixture fixture;
    fixture.http->script(AdapterFixture::url("getSignedSongUrl"), row.reply);
    auto task = fixture.source.getStreamUrl(venueOf("owner"), song("s1"));
    fixture.loop.runUntilIdle();
    ASSERT_TRUE(task.done());
    row.expect(task);
    // None of these failures may arrive wrapped in AudioSourceException.
    EXPECT_FALSE(audioSourceFailure(failureOf(task)).has_value());
  }
}

// Three sign-in paths. A refused sign-in becomes AudioSourceException with kSignInText and sends
// nothing. A sign-in that throws passes its transport error through. A token failure for a
// signed-in user passes AuthenticationError through, unlike validateVenueCode, which maps it to
// the connection text.
TEST(HttpsFunctionReplies, MediaUrlSignInFailures) {
  {
    AdapterFixture fixture;
    fixture.auth->refuseSignIn();
    auto task = fixture.source.getStreamUrl(venueOf("owner"), song("s1"));
    fixture.loop.runUntilIdle();
    auto error = audioSourceFailure(failureOf(task));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, kSignInText);
    EXPECT_FALSE(error->notFound);
    EXPECT_TRUE(fixture.http->requests().empty());
  }
  {
    AdapterFixture fixture;
    fixture.auth->failSignIn(std::make_exception_ptr(HttpTransportError("offline")));
    auto task = fixture.source.getStreamUrl(venueOf("owner"), song("s1"));
    fixture.loop.runUntilIdle();
    EXPECT_THROW(task.get(), HttpTransportError);
    EXPECT_TRUE(fixture.http->requests().empty());
  }
  {
    AdapterFixture fixture;
    fixture.auth->setCurrentUser(AuthUser{"owner", true});
    fixture.auth->failIdToken(std::make_exception_ptr(AuthenticationError("token revoked")));
    auto task = fixture.source.getStreamUrl(venueOf("owner"), song("s1"));
    fixture.loop.runUntilIdle();
    EXPECT_THROW(task.get(), AuthenticationError);
    EXPECT_FALSE(audioSourceFailure(failureOf(task)).has_value());
  }
}

// A result that is not an object, or a field of the wrong type, throws HttpFormatError. This
// matches the table rows where such results end as the connection text.
TEST(HttpsFunctionReplies, VenueFromCallableDataRejectsAResultThatIsNotAnObject) {
  EXPECT_THROW(FirebaseAudioSource::_venueFromCallableData("K1", Json::array()), HttpFormatError);
  EXPECT_THROW(FirebaseAudioSource::_venueFromCallableData("K1", Json{{"planName", 3.5}}),
               HttpFormatError);
}

}  // namespace
}  // namespace tevano
