/*
 * Tests VenueVm, which turns a branch code into a registered venue. It validates the code with the
 * audio source, claims the branch for this device, keeps it under kKey, and watches the connection
 * status to re-claim, block or unblock. Harness wires a TestLoop, a fake source, fake stores and
 * an already stored device id, and records a Seen snapshot at every notification, so tests compare
 * the exact sequence screens would see. Each recorded claim and release carries its loop time,
 * which claimTimes turns into seconds after a release.
 */
#include "app/vm/venue_vm.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/device_identity.h"
#include "base/log.h"
#include "support/fake_audio_source.h"
#include "support/fake_key_value_store.h"
#include "support/fake_secure_random.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioSource;
using testing::FakeKeyValueStore;
using testing::FakeSecureRandom;

const std::string kKey = "orvanel_client.venue";
// The device id already in the identity store; every claim and release is expected to carry it.
const std::string kDeviceId = "0123456789abcdef0123456789abcdef";
// The text of a claim refusal; tests expect it passed on unchanged as the error or block message.
const std::string kInUse =
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın "
    "bağlantısını sonlandırın.";
// The fixed block text, expected after takenOver and after five refused re-claims, whatever the
// refusals said.
const std::string kEnded =
    "Bağlantınız sonlandırıldı. Bu şube başka bir cihaza bağlanmış olabilir.";

// The venue the fake source returns for K1; the stored JSON is compared against its toJson.
Venue branch() {
  return Venue{.code = "K1",
               .userId = "u1",
               .branchId = "b1",
               .branchName = "Kadıköy Şubesi",
               .planId = "p1",
               .planName = "Hafta içi",
               .canChangePlaylistSongs = true};
}

// What the screens could see at one notification.
struct Seen {
  bool loading;
  std::optional<std::string> error;
  // Whether venue() holds a value, not whether the store does.
  bool registered;
  bool blocked;
  std::optional<std::string> blockedMessage;

  // Defaulted equality lets whole vectors of snapshots be compared with EXPECT_EQ.
  bool operator==(const Seen&) const = default;
};

// Printed by gtest on a mismatch; empty optionals show as -.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{loading " << seen.loading << ", error '" << seen.error.value_or("-")
             << "', registered " << seen.registered << ", blocked " << seen.blocked << " '"
             << seen.blockedMessage.value_or("-") << "'}";
}

// A loop, the fake adapter, the venue store and a device id already kept in its own store.
struct Harness {
  // Declared first, so it is built before and destroyed after every other member, and it captures
  // all their log lines.
  ScopedDebugLogCapture log;
  TestLoop loop;
  std::shared_ptr<FakeAudioSource> source = std::make_shared<FakeAudioSource>();
  std::shared_ptr<FakeKeyValueStore> store = std::make_shared<FakeKeyValueStore>();
  // Seeded with kDeviceId under DeviceIdentity's key, so claims are expected to carry that id.
  std::shared_ptr<FakeKeyValueStore> identityStore = std::make_shared<FakeKeyValueStore>(
      std::map<std::string, std::string>{{DeviceIdentity::kStorageKey, kDeviceId}});
  std::shared_ptr<VenueVm> vm = std::make_shared<VenueVm>(source, store);
  std::vector<Seen> seen;

  Harness() {
    // DeviceIdentity is configured through static calls, so each Harness resets it on entry and on
    // exit; the table tests build one Harness per row.
    DeviceIdentity::resetForTesting();
    DeviceIdentity::configure(identityStore, std::make_shared<FakeSecureRandom>());
    source->setVenue("K1", branch());
    // Snapshots the VM at each notification. The listener captures this, which is why Harness is
    // neither copied nor assigned.
    vm->addListener([this] {
      seen.push_back(Seen{vm->isLoading(), vm->errorMessage(), vm->venue().has_value(),
                          vm->isBlocked(), vm->blockedMessage()});
    });
  }
  ~Harness() { DeviceIdentity::resetForTesting(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  template <class T>
  T run(Task<T> task) {
    loop.runUntilIdle();
    return task.get();
  }
  void registerBranch() {
    // Also makes the first claim, which claimTimes callers drop with skip = 1; seen is cleared so
    // tests see only later notifications.
    ASSERT_TRUE(run(vm->registerCode("K1")));
    seen.clear();
  }
  void status(ConnectionStatus value) {
    // Emits the status and drains the loop, so its handlers have run when this returns.
    source->emitConnection(value);
    loop.runUntilIdle();
  }
  // Seconds after `from` of every claim made since the first `skip` ones.
  std::vector<double> claimTimes(Instant from, std::size_t skip = 0) const {
    std::vector<double> times;
    const auto claims = source->claims();
    for (std::size_t i = skip; i < claims.size(); ++i) {
      times.push_back(std::chrono::duration<double>(claims[i].at - from).count());
    }
    return times;
  }
};

class VenueVmTest : public ::testing::Test, public Harness {};

TEST(VenueVm, RegistrationMessagesAndItsTwoNotifications) {
  struct Case {
    const char* name;
    std::string code;
    std::function<void(Harness&)> arrange;
    bool registered;
    std::optional<std::string> error;
  };
  // Every row expects the same two notifications: loading on, then loading off with the row's
  // result and error.
  const std::vector<Case> cases = {
      {"known code with spaces around it", "  K1 \t", {}, true, std::nullopt},
      {"unknown code", "K9", {}, false, "Geçersiz şube kodu. Lütfen kontrol edip tekrar deneyin."},
      {"claim refused", "K1",
       [](Harness& h) { h.source->scriptClaims({ClaimResult::failure(kInUse)}); }, false, kInUse},
      {"backend message", "K1",
       [](Harness& h) {
         // The text of an AudioSourceException reaches the user as it is; any other exception
         // becomes the generic connection message.
         h.source->failValidation(
             std::make_exception_ptr(AudioSourceException("Sunucu şu anda yanıt vermiyor.")));
       },
       false, "Sunucu şu anda yanıt vermiyor."},
      {"other failure of the validation", "K1",
       [](Harness& h) {
         h.source->failValidation(std::make_exception_ptr(std::runtime_error("socket closed")));
       },
       false, "Bağlantı hatası. İnternet bağlantınızı kontrol edin."},
      {"device id unreadable", "K1",
       [](Harness& h) { h.identityStore->failReads("disk unreadable"); }, false,
       "Bağlantı hatası. İnternet bağlantınızı kontrol edin."},
      // Such a branch could be neither followed nor claimed.
      {"validated without a user id", "K1",
       [](Harness& h) {
         // Validation succeeds, but a venue without a user id or a branch id is rejected like a
         // failure.
         Venue venue = branch();
         venue.userId.clear();
         h.source->setVenue("K1", venue);
       },
       false, "Bağlantı hatası. İnternet bağlantınızı kontrol edin."},
      {"validated without a branch id", "K1",
       [](Harness& h) {
         Venue venue = branch();
         venue.branchId.clear();
         h.source->setVenue("K1", venue);
       },
       false, "Bağlantı hatası. İnternet bağlantınızı kontrol edin."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.arrange) c.arrange(h);
    EXPECT_EQ(h.run(h.vm->registerCode(c.code)), c.registered);
    // Each row validates once with the trimmed code, so even an unreadable device id is found only
    // after validation.
    EXPECT_EQ(h.source->validatedCodes(), std::vector<std::string>{c.code == "K9" ? "K9" : "K1"});
    const std::vector<Seen> expected = {
        {true, std::nullopt, false, false, std::nullopt},
        {false, c.error, c.registered, false, std::nullopt},
    };
    EXPECT_EQ(h.seen, expected);
    // The connection watch starts only for a branch that was registered.
    EXPECT_EQ(h.source->activeConnectionListeners(), c.registered ? 1 : 0);
    // A failure turned into a message leaves one line naming the operation.
    const bool failed = c.error && c.error != kInUse && c.code != "K9";
    ASSERT_EQ(h.log.lines().size(), failed ? 1u : 0u);
    if (failed) {
      EXPECT_EQ(h.log.lines()[0].rfind("[Player] VenueVm.register: ", 0), 0u);
    }
    if (c.registered) {
      EXPECT_EQ(h.vm->venue()->branchName, "Kadıköy Şubesi");
      ASSERT_EQ(h.source->claims().size(), 1u);
      EXPECT_EQ(h.source->claims()[0].branchId, "b1");
      EXPECT_EQ(h.source->claims()[0].deviceId, kDeviceId);
      ASSERT_TRUE(h.store->value(kKey));
      // The stored JSON must round-trip to the same branch.
      EXPECT_EQ(Venue::fromJson(Json::parse(*h.store->value(kKey))).toJson(), branch().toJson());
    } else {
      EXPECT_FALSE(h.store->value(kKey));
    }
  }
}

TEST_F(VenueVmTest, ADisposeWhileTheClaimIsUnderWayWatchesNothing) {
  // Every source call answers one second late.
  source->setDelay(1s);
  auto registering = vm->registerCode("K1");
  loop.advance(1500ms);  // validated; the claim is still under way
  ASSERT_EQ(source->claims().size(), 1u);
  // Disposed while the claim is pending, so registerCode returns false and no watch is ever begun.
  vm->dispose();
  loop.advance(5s);
  ASSERT_TRUE(registering.done());
  EXPECT_FALSE(registering.get());
  EXPECT_EQ(source->connectionWatches(), 0);
  EXPECT_EQ(source->activeConnectionListeners(), 0);
}

TEST_F(VenueVmTest, AnEmptyCodeIsRefusedWithoutTheLoadingState) {
  // Whitespace trims to nothing, so the code is refused before validation, with one notification
  // and no loading snapshot.
  EXPECT_FALSE(run(vm->registerCode(" \t \n")));
  EXPECT_EQ(seen, (std::vector<Seen>{{false, "Lütfen şube kodunu girin.", false, false, {}}}));
  EXPECT_TRUE(source->validatedCodes().empty());
}

TEST_F(VenueVmTest, ABranchThatCannotBeStoredStaysHeldForThisRun) {
  store->failWrites("disk full");
  // Every write fails, so registration returns false with the generic message while the branch
  // stays held and watched in memory.
  EXPECT_FALSE(run(vm->registerCode("K1")));
  EXPECT_EQ(vm->errorMessage(), "Bağlantı hatası. İnternet bağlantınızı kontrol edin.");
  EXPECT_TRUE(vm->venue());
  EXPECT_EQ(source->activeConnectionListeners(), 1);
  EXPECT_FALSE(store->value(kKey));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(VenueVm, AStoredBranchThatCannotBeUsedIsRemovedAndTheDeviceStartsUnregistered) {
  // Text that is not JSON, JSON that is not an object, wrongly typed fields, a missing branchId
  // and an empty userId are all unusable.
  const std::vector<std::string> texts = {
      "not json",
      "{\"code\": \"K1\",",
      "[1, 2]",
      "\"K1\"",
      "null",
      R"({"code":"K1","userId":"u1","branchId":"b1","branchName":5})",
      R"({"code":"K1","userId":"u1","branchId":"b1","canChangePlaylistSongs":"true"})",
      R"({"code":"K1","userId":"u1"})",
      R"({"code":"K1","userId":"","branchId":"b1"})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Harness h;
    h.store->put(kKey, text);
    // Each one is deleted from the store silently: no error, notification or claim, only one log
    // line.
    h.run(h.vm->loadPersisted());
    EXPECT_FALSE(h.store->value(kKey));
    EXPECT_FALSE(h.vm->venue());
    EXPECT_FALSE(h.vm->errorMessage());
    EXPECT_TRUE(h.seen.empty());
    EXPECT_TRUE(h.source->claims().empty());
    ASSERT_EQ(h.log.lines().size(), 1u);
    EXPECT_EQ(h.log.lines()[0].rfind("[Player] VenueVm.loadPersisted: ", 0), 0u);
  }
}

TEST_F(VenueVmTest, NoStoredBranchLeavesTheStoreAlone) {
  // nullptr means no key at all; "" stores an empty value.
  for (const auto* text : {static_cast<const char*>(nullptr), ""}) {
    if (text) store->put(kKey, text);
    run(vm->loadPersisted());
    // Both are left as found; an empty value is not deleted.
    EXPECT_EQ(store->value(kKey), text ? std::optional<std::string>("") : std::nullopt);
    EXPECT_FALSE(vm->venue());
    EXPECT_TRUE(seen.empty());
  }
}

TEST_F(VenueVmTest, ARestoredBranchIsShownFirstAndClaimedAfterwards) {
  store->put(kKey, branch().toJson().dump());
  source->setDelay(2s);
  auto restoring = vm->loadPersisted();
  loop.runUntilIdle();
  ASSERT_TRUE(restoring.done());  // it does not wait for the claim
  ASSERT_TRUE(vm->venue());
  EXPECT_EQ(vm->venue()->branchName, "Kadıköy Şubesi");
  // One notification: the venue is shown without loading, and there is no watch until the claim is
  // granted.
  EXPECT_EQ(seen, (std::vector<Seen>{{false, {}, true, false, {}}}));
  EXPECT_EQ(source->activeConnectionListeners(), 0);

  // The claim is granted: a second notification follows and the watch starts.
  loop.advance(2s);
  ASSERT_EQ(source->claims().size(), 1u);
  EXPECT_EQ(source->claims()[0].branchId, "b1");
  EXPECT_EQ(source->claims()[0].deviceId, kDeviceId);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_FALSE(vm->isBlocked());
  EXPECT_EQ(source->activeConnectionListeners(), 1);
}

TEST_F(VenueVmTest, ARefusedClaimAtStartBlocksAndARetryThatSucceedsWatchesAgain) {
  store->put(kKey, branch().toJson().dump());
  // Two refusals, for the load's claim and the first retry's; later claims get the default answer.
  source->scriptClaims({ClaimResult::failure(kInUse), ClaimResult::failure(kInUse)});
  run(vm->loadPersisted());
  // Blocked with the refusal's own text and no watch.
  EXPECT_EQ(seen.back(), (Seen{false, {}, true, true, kInUse}));
  EXPECT_EQ(source->activeConnectionListeners(), 0);

  run(vm->retryClaim());
  // A refused retry notifies once more but stays blocked.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(vm->isBlocked());

  run(vm->retryClaim());
  EXPECT_EQ(seen.back(), (Seen{false, {}, true, false, {}}));
  EXPECT_EQ(source->activeConnectionListeners(), 1);
}

TEST_F(VenueVmTest, FiveRefusedReclaimsBlockWithTheFixedText) {
  registerBranch();
  source->setDefaultClaim(ClaimResult::failure(kInUse));
  const Instant released = loop.now();
  status(ConnectionStatus::released);
  loop.advance(10min);

  // The five re-claims come 1, 2, 4, 8 and 15 s apart; skip = 1 drops the registration's claim.
  EXPECT_EQ(claimTimes(released, 1), (std::vector<double>{1, 3, 7, 15, 30}));
  // The only notification is the block, and it uses kEnded rather than the refusals' text.
  EXPECT_EQ(seen, (std::vector<Seen>{{false, {}, true, true, kEnded}}));
  EXPECT_EQ(vm->reclaimAttempts(), 5);
  EXPECT_EQ(source->activeConnectionListeners(), 0);

  // A retry that succeeds watches again and counts from 0.
  source->setDefaultClaim(ClaimResult::success());
  run(vm->retryClaim());
  EXPECT_FALSE(vm->isBlocked());
  EXPECT_EQ(vm->reclaimAttempts(), 0);
  EXPECT_EQ(source->activeConnectionListeners(), 1);
  const Instant releasedAgain = loop.now();
  status(ConnectionStatus::released);
  loop.advance(1s);
  // Seven earlier claims (registration, five re-claims and the retry); the next release waits 1 s
  // again.
  EXPECT_EQ(claimTimes(releasedAgain, 7), (std::vector<double>{1}));
}

TEST_F(VenueVmTest, ASuccessfulReclaimResetsTheDelays) {
  registerBranch();
  // The first re-claim, at 1 s, is refused; the second, at 3 s, is granted.
  source->scriptClaims({ClaimResult::failure(kInUse), ClaimResult::success()});
  const Instant released = loop.now();
  status(ConnectionStatus::released);
  loop.advance(1min);
  EXPECT_EQ(claimTimes(released, 1), (std::vector<double>{1, 3}));
  EXPECT_EQ(vm->reclaimAttempts(), 0);

  status(ConnectionStatus::released);
  loop.advance(1min);
  // The second release came at 60 s, and its re-claim at 61 s starts again from the 1 s delay.
  EXPECT_EQ(claimTimes(released, 1), (std::vector<double>{1, 3, 61}));
  EXPECT_TRUE(seen.empty());  // neither a release nor a re-claim notifies
}

TEST_F(VenueVmTest, AFurtherReleaseAddsNoReclaim) {
  registerBranch();
  source->setDelay(2s);  // each claim takes two seconds to answer
  source->setDefaultClaim(ClaimResult::failure(kInUse));
  const Instant released = loop.now();
  status(ConnectionStatus::released);
  loop.advance(500ms);
  status(ConnectionStatus::released);  // while the timer is pending
  loop.advance(2s);
  status(ConnectionStatus::released);  // while its claim is in flight
  // Runs to 5.5 s, just past the re-claim scheduled 2 s after the refusal at 3 s.
  loop.advance(3s);
  EXPECT_EQ(claimTimes(released, 1), (std::vector<double>{1, 5}));  // 1 s, answer at 3 s, 2 s
}

TEST_F(VenueVmTest, ReleasedThenOwnedWithinASecondMakesNoClaim) {
  registerBranch();
  status(ConnectionStatus::released);
  loop.advance(500ms);
  // Owned within the one-second delay cancels the timer, so the registration's claim is the only
  // one.
  status(ConnectionStatus::owned);
  loop.advance(1min);
  EXPECT_EQ(source->claims().size(), 1u);
  EXPECT_EQ(vm->reclaimAttempts(), 0);
  EXPECT_TRUE(seen.empty());  // owned while not blocked notifies nobody
}

TEST_F(VenueVmTest, OwnedCancelsAReclaimInFlight) {
  registerBranch();
  source->setDelay(2s);
  source->setDefaultClaim(ClaimResult::failure(kInUse));
  status(ConnectionStatus::released);
  loop.advance(1s);  // the re-claim is sent
  status(ConnectionStatus::owned);
  loop.advance(1min);
  EXPECT_EQ(source->claims().size(), 2u);  // its refusal starts no further re-claim
  EXPECT_EQ(vm->reclaimAttempts(), 0);
  EXPECT_TRUE(seen.empty());
}

TEST_F(VenueVmTest, TakenOverBlocksAtOnceAndCancelsThePendingReclaim) {
  registerBranch();
  status(ConnectionStatus::released);
  loop.advance(500ms);
  // takenOver blocks at once, drops the watch and cancels the re-claim that was due at 1 s.
  status(ConnectionStatus::takenOver);
  EXPECT_EQ(seen, (std::vector<Seen>{{false, {}, true, true, kEnded}}));
  EXPECT_EQ(source->activeConnectionListeners(), 0);
  loop.advance(1min);
  EXPECT_EQ(source->claims().size(), 1u);
}

TEST_F(VenueVmTest, OwnedEndsABlockOnlyWhileTheRecordIsStillWatched) {
  registerBranch();
  // Only the retry is refused.
  source->scriptClaims({ClaimResult::failure(kInUse)});
  run(vm->retryClaim());  // refused, but the watch of the registration goes on
  ASSERT_TRUE(vm->isBlocked());
  status(ConnectionStatus::owned);
  // First the block's notification, then owned's unblocking one; the next owned, arriving while
  // not blocked, adds none.
  EXPECT_EQ(seen,
            (std::vector<Seen>{{false, {}, true, true, kInUse}, {false, {}, true, false, {}}}));
  status(ConnectionStatus::owned);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(VenueVmTest, AnErrorOfThePresenceWatchChangesNothing) {
  registerBranch();
  source->failConnection(std::make_exception_ptr(std::runtime_error("permission denied")));
  loop.runUntilIdle();
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(vm->isBlocked());
  EXPECT_EQ(source->activeConnectionListeners(), 1);
  // The error reaches the loop as an unhandled failure, and the watch keeps working, as the
  // takenOver below shows.
  EXPECT_EQ(loop.takeUnhandledFailures().size(), 1u);
  status(ConnectionStatus::takenOver);
  EXPECT_TRUE(vm->isBlocked());
}

TEST_F(VenueVmTest, UnregisterReleasesForgetsAndNotifiesOnce) {
  registerBranch();
  status(ConnectionStatus::released);
  // Unregisters while a re-claim is pending.
  run(vm->unregister());
  EXPECT_EQ(seen, (std::vector<Seen>{{false, {}, false, false, {}}}));
  // One release, carrying the branch and this device's id.
  ASSERT_EQ(source->releases().size(), 1u);
  EXPECT_EQ(source->releases()[0].branchId, "b1");
  EXPECT_EQ(source->releases()[0].deviceId, kDeviceId);
  EXPECT_FALSE(store->value(kKey));
  EXPECT_EQ(source->activeConnectionListeners(), 0);
  loop.advance(1min);
  EXPECT_EQ(source->claims().size(), 1u);  // the pending re-claim went with it
}

TEST_F(VenueVmTest, UnregisterWithoutABranchOnlyRemovesTheKey) {
  store->put(kKey, "stale");
  run(vm->unregister());
  EXPECT_TRUE(source->releases().empty());
  EXPECT_FALSE(store->value(kKey));
  // Nothing is released, but the removal still notifies once.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(VenueVmTest, AFailedRemovalLeavesTheBranchSetButNoLongerHeld) {
  registerBranch();
  store->failWrites("disk full");
  auto unregistering = vm->unregister();
  loop.runUntilIdle();
  // The failure reaches the caller after the release was sent and the watch dropped, while venue()
  // still holds the branch.
  EXPECT_THROW(unregistering.get(), std::runtime_error);
  EXPECT_TRUE(vm->venue());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(source->releases().size(), 1u);
  EXPECT_EQ(source->activeConnectionListeners(), 0);
  // Nothing is left half-way: a retry can hold the branch again.
  run(vm->retryClaim());
  // retryClaim brings back the watch on the branch that is still set.
  EXPECT_EQ(source->activeConnectionListeners(), 1);
}

TEST(VenueVm, ClaimsInFlightDuringUnregisterNeitherClaimAgainNorChangeTheClearedState) {
  struct Case {
    const char* name;
    ClaimResult answer;                   // of the claim left in flight
    std::function<void(Harness&)> start;  // leaves a claim in flight
  };
  // A stored branch and three-second answers, so a claim stays in flight long enough for
  // unregister to meet it.
  const auto storedBranch = [](Harness& h) {
    h.store->put(kKey, branch().toJson().dump());
    h.source->setDelay(3s);
  };
  const std::vector<Case> cases = {
      {"the claim of a restored branch, granted", ClaimResult::success(),
       [&](Harness& h) {
         storedBranch(h);
         h.vm->loadPersisted().detach();
         h.loop.advance(1s);
       }},
      {"the claim of a restored branch, refused", ClaimResult::failure(kInUse),
       [&](Harness& h) {
         storedBranch(h);
         h.vm->loadPersisted().detach();
         h.loop.advance(1s);
       }},
      {"a retried claim", ClaimResult::success(),
       [&](Harness& h) {
         storedBranch(h);
         h.source->scriptClaims({ClaimResult::failure(kInUse)});
         h.vm->loadPersisted().detach();
         h.loop.advance(5s);
         // The load's refused claim has blocked; this retry leaves its claim in flight.
         h.vm->retryClaim().detach();
         h.loop.advance(1s);
       }},
      {"a re-claim whose timer has just fired", ClaimResult::failure(kInUse),
       [](Harness& h) {
         h.source->scriptClaims({ClaimResult::success()});
         h.registerBranch();
         h.source->setDelay(3s);
         h.status(ConnectionStatus::released);
         // The re-claim fired at 1 s and is still waiting for its answer.
         h.loop.advance(1s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The default answer goes to the claim left in flight, since any scripted answers were used
    // earlier.
    h.source->setDefaultClaim(c.answer);
    c.start(h);
    const auto claimsBefore = h.source->claims().size();
    const Instant lastClaim = h.source->claims().back().at;
    h.seen.clear();

    // Ten minutes cover any follow-up that the late answer could trigger.
    h.vm->unregister().detach();
    h.loop.advance(10min);

    EXPECT_EQ(h.source->claims().size(), claimsBefore);
    ASSERT_EQ(h.source->releases().size(), 1u);
    // The release waits for the in-flight claim's answer, at least 3 s after that claim was sent.
    EXPECT_GE(h.source->releases()[0].at, lastClaim + 3s);  // after the claim has answered
    // Granted or refused, the late answer leaves only the cleared state's single notification.
    EXPECT_EQ(h.seen, (std::vector<Seen>{{false, {}, false, false, {}}}));
    EXPECT_EQ(h.source->activeConnectionListeners(), 0);
    EXPECT_FALSE(h.store->value(kKey));
  }
}

}  // namespace
}  // namespace tevano
