/*
 * Tests the adapter's `_ensureAuthenticated` against a fake authentication client, running the
 * test loop until idle so each task can finish. A sign-in starts only when no user is current, and
 * overlapping calls are not merged: each starts its own. A refused sign-in becomes an
 * AudioSourceException with the adapter's fixed text, while any other failure reaches the caller
 * unchanged.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app/services/firebase_audio_source.h"
#include "support/fake_authentication.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using testing::FakeAuthentication;

class SignInTest : public ::testing::Test {
 protected:
  TestLoop loop;
  std::shared_ptr<FakeAuthentication> auth = std::make_shared<FakeAuthentication>();
  // Only the authentication client is supplied; the other four clients are null.
  FirebaseAudioSource source{BackendClients{nullptr, auth, nullptr, nullptr, nullptr},
                             "https://functions.test/"};
};

TEST_F(SignInTest, SignedInUserNeedsNoSignIn) {
  auth->setCurrentUser(AuthUser{"owner", true});
  auto task = source._ensureAuthenticated();
  loop.runUntilIdle();
  ASSERT_TRUE(task.done());
  task.get();
  EXPECT_EQ(auth->signInCount(), 0);
}

// No user is set, so the first call signs in. The user it leaves behind lets the second call skip
// signing in, so the count stays at 1.
TEST_F(SignInTest, SignsInAnonymouslyOnceAndLaterCallsFindTheUser) {
  auto first = source._ensureAuthenticated();
  loop.runUntilIdle();
  first.get();
  auto second = source._ensureAuthenticated();
  loop.runUntilIdle();
  second.get();
  EXPECT_EQ(auth->signInCount(), 1);
  EXPECT_TRUE(auth->currentUser().has_value());
}

// With a one-second sign-in delay, both calls start before either finishes, and runUntilIdle alone
// does not move time. Neither call waits for the other's sign-in, so 2 sign-ins are counted.
TEST_F(SignInTest, OverlappingCallsEachStartASignIn) {
  auth->setSignInDelay(std::chrono::seconds(1));
  auto first = source._ensureAuthenticated();
  auto second = source._ensureAuthenticated();
  loop.runUntilIdle();
  EXPECT_FALSE(first.done());
  loop.advance(std::chrono::seconds(1));
  first.get();
  second.get();
  EXPECT_EQ(auth->signInCount(), 2);
}

TEST_F(SignInTest, RefusedSignInBecomesTheAdapterText) {
  auth->refuseSignIn();
  auto task = source._ensureAuthenticated();
  loop.runUntilIdle();
  try {
    task.get();
    FAIL() << "no failure";
  } catch (const AudioSourceException& e) {
    EXPECT_EQ(e.message,
              "Kimlik doğrulanamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.");
    EXPECT_FALSE(e.notFound);
  }
}

// If the failure were translated, the inner catch fails the test. Otherwise the runtime_error must
// escape for EXPECT_THROW to pass.
TEST_F(SignInTest, OtherSignInFailurePassesUnchanged) {
  auth->failSignIn(std::make_exception_ptr(std::runtime_error("socket closed")));
  auto task = source._ensureAuthenticated();
  loop.runUntilIdle();
  EXPECT_THROW(
      {
        try {
          task.get();
        } catch (const AudioSourceException&) {
          FAIL() << "translated";
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace tevano
