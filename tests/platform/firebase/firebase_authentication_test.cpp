// The authentication client's protocol handling on virtual time, over scripted HTTP replies.
#include "platform/firebase/firebase_authentication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "support/fake_http_client.h"
#include "support/fake_key_value_store.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpClient;
using testing::FakeHttpReply;
using testing::FakeKeyValueStore;

// Scripted replies are keyed by these two URLs. They are the base URLs given in makeClient with
// "/accounts:signUp" and "/token" appended, so request.url is compared to them directly.
const std::string kSignUp = "https://auth.test/v1/accounts:signUp";
const std::string kToken = "https://token.test/v1/token";
// NoTokenOrKeyInLogsOrFailureTexts searches every log line for this marker, so it must not turn up
// by chance in any other text the client logs.
const std::string kApiKey = "key-SECRET-123";

// Builds a successful sign-up reply in the sign-up endpoint's camelCase fields, with a lifetime of
// 3600 seconds given as text. Tests that need a malformed reply start from it and overwrite one
// field.
Json signUpReply(const std::string& uid, const std::string& idToken,
                 const std::string& refreshToken) {
  return Json{{"kind", "identitytoolkit#SignupNewUserResponse"},
              {"idToken", idToken},
              {"refreshToken", refreshToken},
              {"expiresIn", "3600"},
              {"localId", uid}};
}

// The token endpoint answers in snake_case, so the same values carry other names than in
// signUpReply. user_id lets a test answer for a different uid, as the "another user" case does
// with u7.
Json refreshReply(const std::string& uid, const std::string& idToken,
                  const std::string& refreshToken) {
  return Json{{"id_token", idToken},
              {"refresh_token", refreshToken},
              {"expires_in", "3600"},
              {"token_type", "Bearer"},
              {"user_id", uid}};
}

// Paired with 400 or 403, the message is reported as the refusal text. Paired with 5xx, the tests
// expect a transport failure naming the status, whatever the body says.
Json refusal(const std::string& code) {
  return Json{{"error", {{"code", 400}, {"message", code}}}};
}

// What a task ended with: "value: ..." or the kind of its failure and its text.
template <class T, class Show>
std::string outcome(const Task<T>& task, Show show) {
  // Checked first so get() is only called on a settled task; a test that forgot to run the loop
  // fails showing "pending".
  if (!task.done()) return "pending";
  // Catch clauses are tried in order, so std::exception must stay last, or it would take any of
  // the specific kinds derived from it and label them "other".
  try {
    return "value: " + show(task.get());
  } catch (const AuthenticationError& e) {
    return std::string("refused: ") + e.what();
  } catch (const HttpFormatError& e) {
    return std::string("format: ") + e.what();
  } catch (const HttpTransportError& e) {
    return std::string("transport: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// Only the uid is shown, so sign-in outcomes compare as "value: u1" and the like.
std::string showUser(const AuthUser& user) {
  return user.uid;
}
std::string showText(const std::string& text) {
  return text;
}

// Each test gets a fresh virtual-time loop, a log capture and fake HTTP and storage. Looping tests
// replace http or store per case, and makeClient must be called after that, because it reads the
// members as they are at that moment.
class FirebaseAuthenticationTest : public ::testing::Test {
 protected:
  // A second client built while the store member is unchanged sees what the first saved, which is
  // how the restart tests simulate a new process.
  std::shared_ptr<FirebaseAuthentication> makeClient() {
    return std::make_shared<FirebaseAuthentication>(
        kApiKey, FirebaseEndpoints{"https://auth.test/v1", "https://token.test/v1"}, http, store);
  }

  // Scripts one successful sign-up for u1 with tokens id-1 and refresh-1, runs it to completion
  // and checks it. Exactly one request has been made afterwards, which later tests count on.
  std::shared_ptr<FirebaseAuthentication> signedInClient() {
    http->script(kSignUp, FakeHttpReply::json(200, signUpReply("u1", "id-1", "refresh-1")));
    auto client = makeClient();
    auto signIn = client->signInAnonymously();
    // Scripted replies are only delivered while the loop runs; without this the sign-in task would
    // still be pending.
    loop.runUntilIdle();
    EXPECT_EQ(outcome(signIn, showUser), "value: u1");
    return client;
  }

  TestLoop loop;
  // Captures debug log lines so tests can count them and search them for the key and tokens.
  ScopedDebugLogCapture logs;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::shared_ptr<FakeKeyValueStore> store = std::make_shared<FakeKeyValueStore>();
};

TEST_F(FirebaseAuthenticationTest, SignUpSendsTheKeyInAHeaderAndKeepsTheUser) {
  auto client = signedInClient();
  ASSERT_EQ(http->requests().size(), 1u);
  const auto& request = http->requests()[0];
  EXPECT_EQ(request.url, kSignUp);  // no key in the URL
  // The key must travel in this header and nowhere in the URL or body.
  ASSERT_NE(testing::findHeader(request, "x-goog-api-key"), nullptr);
  EXPECT_EQ(*testing::findHeader(request, "x-goog-api-key"), kApiKey);
  EXPECT_EQ(Json::parse(request.body), Json({{"returnSecureToken", true}}));
  EXPECT_GT(request.timeout, Duration::zero());

  ASSERT_TRUE(client->currentUser());
  EXPECT_EQ(client->currentUser()->uid, "u1");
  EXPECT_TRUE(client->currentUser()->isAnonymous);
  // The refresh token and a small JSON description of the user are stored under separate keys;
  // restore in later tests reads these two back.
  EXPECT_EQ(store->value(FirebaseAuthentication::kRefreshTokenKey), "refresh-1");
  EXPECT_EQ(Json::parse(store->value(FirebaseAuthentication::kUserKey).value()),
            Json({{"uid", "u1"}, {"isAnonymous", true}}));

  auto token = client->idToken();
  loop.runUntilIdle();
  EXPECT_EQ(outcome(token, showText), "value: id-1");
  EXPECT_EQ(http->requests().size(), 1u);  // the fresh token needs no refresh
}

TEST_F(FirebaseAuthenticationTest, RefreshesBeforeExpiryAndWhenForced) {
  auto client = signedInClient();
  // Replies for one URL are used in order: the first serves the refresh that expiry triggers, the
  // second the forced one.
  http->script(kToken, FakeHttpReply::json(200, refreshReply("u1", "id-2", "refresh-2")));
  http->script(kToken, FakeHttpReply::json(200, refreshReply("u1", "id-3", "refresh-2")));

  // The token lasts 3600 s. At 54 minutes 6 remain and no refresh happens; at 56 minutes 4 remain
  // and it does. So the client's refresh margin lies between 4 and 6 minutes.
  loop.advance(54min);  // six minutes left: still good
  auto early = client->idToken();
  loop.runUntilIdle();
  EXPECT_EQ(outcome(early, showText), "value: id-1");

  loop.advance(2min);  // four minutes left: refreshed first
  auto late = client->idToken();
  loop.runUntilIdle();
  EXPECT_EQ(outcome(late, showText), "value: id-2");
  ASSERT_EQ(http->requests().size(), 2u);
  const auto& request = http->requests()[1];
  EXPECT_EQ(request.url, kToken);
  // Form-encoded body carrying the refresh token from sign-up, refresh-1.
  EXPECT_EQ(request.body, "grant_type=refresh_token&refresh_token=refresh-1");
  EXPECT_EQ(*testing::findHeader(request, "content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(store->value(FirebaseAuthentication::kRefreshTokenKey), "refresh-2");

  // Forcing refreshes although id-2 is still fresh. It must send refresh-2, which the previous
  // refresh returned.
  auto forced = client->idToken(true);
  loop.runUntilIdle();
  EXPECT_EQ(outcome(forced, showText), "value: id-3");
  EXPECT_NE(http->requests().back().body.find("refresh_token=refresh-2"), std::string::npos);
}

TEST_F(FirebaseAuthenticationTest, ConcurrentCallersShareOneSignUpAndOneRefresh) {
  // The one-second delay keeps the sign-up in flight when the second call arrives, so both calls
  // must attach to the same request.
  http->script(kSignUp, FakeHttpReply::json(200, signUpReply("u1", "id-1", "r1")).delayedBy(1s));
  auto client = makeClient();
  auto a = client->signInAnonymously();
  auto b = client->signInAnonymously();
  loop.advance(2s);
  EXPECT_EQ(outcome(a, showUser), "value: u1");
  EXPECT_EQ(outcome(b, showUser), "value: u1");

  http->script(kToken, FakeHttpReply::json(200, refreshReply("u1", "id-2", "r1")).delayedBy(1s));
  auto c = client->idToken(true);
  auto d = client->idToken(true);
  loop.advance(2s);
  EXPECT_EQ(outcome(c, showText), "value: id-2");
  EXPECT_EQ(outcome(d, showText), "value: id-2");
  // Four calls cost two requests: one sign-up and one refresh.
  EXPECT_EQ(http->requests().size(), 2u);
}

TEST_F(FirebaseAuthenticationTest, RestartRestoresTheUserAndFetchesAFreshToken) {
  // The restarted client below shares this store, so it finds u1 and refresh-1.
  signedInClient();
  http->script(kToken, FakeHttpReply::json(200, refreshReply("u1", "id-9", "refresh-1")));

  auto restarted = makeClient();
  // A new client knows no user until restore has read the store.
  EXPECT_FALSE(restarted->currentUser());
  auto restore = restarted->restore();
  loop.runUntilIdle();
  ASSERT_TRUE(restore.done());
  ASSERT_TRUE(restarted->currentUser());
  EXPECT_EQ(restarted->currentUser()->uid, "u1");

  // The restored user has no id token in memory, so the first request refreshes with the stored
  // refresh-1 and gets id-9.
  auto token = restarted->idToken();
  loop.runUntilIdle();
  EXPECT_EQ(outcome(token, showText), "value: id-9");
  EXPECT_EQ(http->requests().back().url, kToken);
}

// A slow refresh for the restored user that a sign-in overtakes: whatever it ends with, it is
// not the new user's refresh. The new user's refreshes go to the service with its own token,
// callers share the one under way, and later ones are not stuck behind the old one.
TEST_F(FirebaseAuthenticationTest, ARefreshOvertakenByASignInBlocksNoLaterRefresh) {
  struct Case {
    const char* name;
    FakeHttpReply oldReply;
    std::string oldOutcome;
  };
  const Case cases[] = {
      {"answered", FakeHttpReply::json(200, refreshReply("u1", "id-old", "refresh-1")),
       "refused: token refresh: the user changed meanwhile"},
      {"service down", FakeHttpReply::json(503, refusal("UNAVAILABLE")),
       "transport: token refresh: the service answered with status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case. http is replaced again after sign-in, so requests() holds only
    // the restarted client's traffic, while the store keeps u1's refresh-1.
    http = std::make_shared<FakeHttpClient>();
    store = std::make_shared<FakeKeyValueStore>();
    signedInClient();
    http = std::make_shared<FakeHttpClient>();  // the restarted run's own replies
    auto client = makeClient();
    auto restore = client->restore();
    loop.runUntilIdle();
    ASSERT_EQ(client->currentUser()->uid, "u1");

    // Three token replies used in order: the 2 s one answers u1's old refresh, the 1 s one the
    // forced refresh for u2, and the undelayed one the later call.
    http->script(kToken, c.oldReply.delayedBy(2s));
    http->script(
        kToken, FakeHttpReply::json(200, refreshReply("u2", "id-u2b", "refresh-u2")).delayedBy(1s));
    http->script(kToken, FakeHttpReply::json(200, refreshReply("u2", "id-u2c", "refresh-u2")));
    // Starts u1's refresh with refresh-1; its reply is due only after 2 s.
    auto old = client->idToken();
    // The sign-up reply is undelayed, whereas the old refresh's reply is scripted 2 s out.
    http->script(kSignUp, FakeHttpReply::json(200, signUpReply("u2", "id-u2", "refresh-u2")));
    auto signIn = client->signInAnonymously();
    loop.runUntilIdle();
    ASSERT_EQ(outcome(signIn, showUser), "value: u2");

    // Both forced calls must share one refresh sent with refresh-u2, not wait behind u1's. They
    // get id-u2b when its 1 s reply arrives.
    auto forced = client->idToken(true);
    auto shared = client->idToken(true);
    // Three seconds cover both the 1 s reply and the 2 s one.
    loop.advance(3s);
    // An answered old refresh ends refused because the user changed, while an old refresh that
    // failed keeps its own transport failure.
    EXPECT_EQ(outcome(old, showText), c.oldOutcome);
    EXPECT_EQ(outcome(forced, showText), "value: id-u2b");
    EXPECT_EQ(outcome(shared, showText), "value: id-u2b");

    auto later = client->idToken(true);
    loop.runUntilIdle();
    EXPECT_EQ(outcome(later, showText), "value: id-u2c");

    std::vector<std::string> refreshBodies;
    for (const auto& request : http->requests()) {
      if (request.url == kToken) refreshBodies.push_back(request.body);
    }
    // Exactly three refreshes: the old one with refresh-1, then one for the shared forced pair and
    // one for the later call, both with u2's token.
    EXPECT_EQ(refreshBodies,
              (std::vector<std::string>{"grant_type=refresh_token&refresh_token=refresh-1",
                                        "grant_type=refresh_token&refresh_token=refresh-u2",
                                        "grant_type=refresh_token&refresh_token=refresh-u2"}));
    EXPECT_EQ(client->currentUser()->uid, "u2");
    // Even when answered with refresh-1, the old reply must not overwrite u2's stored token.
    EXPECT_EQ(store->value(FirebaseAuthentication::kRefreshTokenKey), "refresh-u2");
  }
}

TEST_F(FirebaseAuthenticationTest, UnreadableOrIncompleteStoredUserStartsSignedOut) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> refreshToken;
    bool failReads;
  };
  const Case cases[] = {
      {"unreadable store", std::nullopt, std::nullopt, true},
      {"user without refresh token", R"({"uid":"u1","isAnonymous":true})", std::nullopt, false},
      {"not JSON", "{uid", "r1", false},
      {"uid of the wrong kind", R"({"uid":7})", "r1", false},
      {"empty refresh token", R"({"uid":"u1"})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FakeKeyValueStore>();
    if (c.user) store->put(FirebaseAuthentication::kUserKey, *c.user);
    if (c.refreshToken) store->put(FirebaseAuthentication::kRefreshTokenKey, *c.refreshToken);
    // Reads of the fake store fail from here on with this text.
    if (c.failReads) store->failReads("disk gone");
    // Counted before the client exists, so the check below measures exactly the one line logged
    // for the bad stored state.
    const auto linesBefore = logs.lines().size();
    auto client = makeClient();
    auto restore = client->restore();
    loop.runUntilIdle();
    ASSERT_TRUE(restore.done());
    // get() would rethrow a failure; restore is expected to only log the bad state and finish
    // signed out.
    restore.get();  // never fails
    EXPECT_FALSE(client->currentUser());
    EXPECT_EQ(logs.lines().size(), linesBefore + 1);
    auto token = client->idToken();
    loop.runUntilIdle();
    EXPECT_EQ(outcome(token, showText), "refused: no user is signed in");
  }
}

TEST_F(FirebaseAuthenticationTest, SignUpFailuresKeepTheirKinds) {
  struct Case {
    const char* name;
    FakeHttpReply reply;
    std::string expected;
  };
  // A 4xx is a refusal, quoting the error message when the body has one and the status otherwise.
  // 5xx replies and lost connections are transport failures. A 200 reply that is not a JSON
  // object, or lacks a field of the right kind, is a format failure.
  const Case cases[] = {
      {"refused", FakeHttpReply::json(400, refusal("ADMIN_ONLY_OPERATION")),
       "refused: anonymous sign-up: ADMIN_ONLY_OPERATION"},
      {"refused without a body", FakeHttpReply::text(403, "text/plain", "no"),
       "refused: anonymous sign-up: refused with status 403"},
      {"service down", FakeHttpReply::json(503, refusal("UNAVAILABLE")),
       "transport: anonymous sign-up: the service answered with status 503"},
      {"no connection", FakeHttpReply::refused(), "transport"},
      {"not JSON", FakeHttpReply::text(200, "application/json", "<html>"),
       "format: anonymous sign-up: the reply is not a JSON object"},
      {"JSON list", FakeHttpReply::json(200, Json::array()),
       "format: anonymous sign-up: the reply is not a JSON object"},
      {"no token", FakeHttpReply::json(200, Json{{"localId", "u1"}, {"expiresIn", "3600"}}),
       "format: anonymous sign-up: no \"idToken\" text"},
      {"bad lifetime",
       FakeHttpReply::json(200,
                           [] {
                             auto reply = signUpReply("u1", "i", "r");
                             reply["expiresIn"] = "soon";
                             return reply;
                           }()),
       "format: anonymous sign-up: no valid \"expiresIn\""},
      {"uid of the wrong kind",
       FakeHttpReply::json(200,
                           [] {
                             auto reply = signUpReply("u1", "i", "r");
                             reply["localId"] = 5;
                             return reply;
                           }()),
       "format: anonymous sign-up: no \"localId\" text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http = std::make_shared<FakeHttpClient>();
    http->script(kSignUp, c.reply);
    // Second reply, used by the retry after the failed sign-up.
    http->script(kSignUp, FakeHttpReply::json(200, signUpReply("u2", "i", "r")));
    auto client = makeClient();
    auto signIn = client->signInAnonymously();
    loop.runUntilIdle();
    // Only a prefix is compared, because the no-connection text comes from the fake transport and
    // is checked only by its kind.
    EXPECT_EQ(outcome(signIn, showUser).substr(0, c.expected.size()), c.expected);
    EXPECT_FALSE(client->currentUser());
    EXPECT_FALSE(store->value(FirebaseAuthentication::kRefreshTokenKey));
    // A later sign-in is not stuck behind the failed one.
    auto again = client->signInAnonymously();
    loop.runUntilIdle();
    EXPECT_EQ(outcome(again, showUser), "value: u2");
    // Replaced at the end rather than the start, so the first case uses the fixture's store and
    // every later case begins with an empty one.
    store = std::make_shared<FakeKeyValueStore>();
  }
}

TEST_F(FirebaseAuthenticationTest, RefreshRefusedForTheCredentialSignsOutOtherFailuresDoNot) {
  struct Case {
    const char* name;
    FakeHttpReply reply;
    bool signedOut;
  };
  // Only the three codes about the credential or the account sign out. Quota, server errors, lost
  // connections, malformed replies and a reply for another uid fail the call but keep the user.
  const Case cases[] = {
      {"revoked", FakeHttpReply::json(400, refusal("INVALID_REFRESH_TOKEN")), true},
      {"user deleted", FakeHttpReply::json(400, refusal("USER_NOT_FOUND")), true},
      {"disabled", FakeHttpReply::json(400, refusal("USER_DISABLED")), true},
      {"quota", FakeHttpReply::json(400, refusal("QUOTA_EXCEEDED")), false},
      {"service down", FakeHttpReply::json(500, refusal("INTERNAL")), false},
      {"no connection", FakeHttpReply::refused(), false},
      {"malformed", FakeHttpReply::json(200, Json{{"id_token", "x"}}), false},
      {"another user", FakeHttpReply::json(200, refreshReply("u7", "x", "refresh-1")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http = std::make_shared<FakeHttpClient>();
    store = std::make_shared<FakeKeyValueStore>();
    auto client = signedInClient();
    http->script(kToken, c.reply);
    // Serves the retry in the cases that stay signed in.
    http->script(kToken, FakeHttpReply::json(200, refreshReply("u1", "id-5", "refresh-1")));
    auto token = client->idToken(true);
    loop.runUntilIdle();
    ASSERT_TRUE(token.failed());
    // Signing out clears the user in memory and both stored keys together.
    EXPECT_EQ(!client->currentUser(), c.signedOut);
    EXPECT_EQ(!store->value(FirebaseAuthentication::kRefreshTokenKey), c.signedOut);
    EXPECT_EQ(!store->value(FirebaseAuthentication::kUserKey), c.signedOut);
    if (!c.signedOut) {
      // The next call tries again.
      auto retry = client->idToken(true);
      loop.runUntilIdle();
      EXPECT_EQ(outcome(retry, showText), "value: id-5");
    }
  }
}

TEST_F(FirebaseAuthenticationTest, NoTokenOrKeyInLogsOrFailureTexts) {
  // Writes fail from the start; the sign-in must still succeed, and the scan below covers whatever
  // the client logs on these failure paths.
  store->failWrites("read-only disk");
  auto client = signedInClient();  // kept in memory although the store failed
  http->script(kToken, FakeHttpReply::json(400, refusal("INVALID_REFRESH_TOKEN")));
  auto token = client->idToken(true);
  loop.runUntilIdle();
  const std::string failure = outcome(token, showText);
  EXPECT_EQ(failure, "refused: token refresh: INVALID_REFRESH_TOKEN");
  ASSERT_FALSE(logs.lines().empty());
  for (const std::string& line : logs.lines()) {
    // rfind from position 0 tests for a prefix: every line must start with the backend tag.
    EXPECT_EQ(line.rfind("[Backend] auth: ", 0), 0u) << line;
    // Neither the key nor either token from sign-up may appear in any line.
    for (const std::string& secret : {kApiKey, std::string("id-1"), std::string("refresh-1")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace tevano
