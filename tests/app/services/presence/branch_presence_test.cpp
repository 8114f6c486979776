#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/firebase_audio_source.h"
#include "base/log.h"
#include "support/fake_realtime_database.h"
#include "support/stream_recorder.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::FakeRealtimeDatabase;
using testing::FakeRealtimeServer;
using testing::StreamRecorder;

const std::string kInUse =
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın "
    "bağlantısını sonlandırın.";
const std::string kNoConnection =
    "Bağlantı kurulamadı. İnternet bağlantınızı kontrol edip tekrar deneyin.";
const std::string kPath = "presence/branch-1";

// Two devices, each with its own connection to one realtime database.
class BranchPresence : public ::testing::Test {
 protected:
  TestLoop loop;
  std::shared_ptr<FakeRealtimeServer> server = FakeRealtimeServer::create();
  std::shared_ptr<FakeRealtimeDatabase> databaseA = server->connect();
  std::shared_ptr<FakeRealtimeDatabase> databaseB = server->connect();
  FirebaseAudioSource deviceA = adapterOn(databaseA);
  FirebaseAudioSource deviceB = adapterOn(databaseB);

  static FirebaseAudioSource adapterOn(std::shared_ptr<FakeRealtimeDatabase> database) {
    return FirebaseAudioSource(
        BackendClients{nullptr, nullptr, std::move(database), nullptr, nullptr},
        "http://127.0.0.1:9/");
  }

  template <class T>
  T finish(Task<T> task) {
    loop.runUntilIdle();
    EXPECT_TRUE(task.done());
    return task.get();
  }

  static std::int64_t nowMs() { return FakeRealtimeServer::nowMilliseconds(); }

  // The holder's id, "" when the value is no record.
  static std::string holderOf(const Json& value) {
    return value.is_object() ? value.value("deviceId", "") : "";
  }

  static Json record(const std::string& deviceId, std::int64_t since) {
    return Json{{"connected", true}, {"deviceId", deviceId}, {"deviceName", ""}, {"since", since}};
  }
};

TEST_F(BranchPresence, ClaimOfAFreeRecordWritesItAndArmsItsRemovalOnDisconnect) {
  auto result = finish(deviceA.claimBranch("branch-1", "device-a"));

  EXPECT_TRUE(result.ok);
  EXPECT_FALSE(result.message.has_value());
  EXPECT_EQ(server->value(kPath), record("device-a", nowMs()));
  EXPECT_EQ(databaseA->armedOnDisconnect(), std::vector<std::string>{kPath});

  databaseA->dropConnection();
  EXPECT_TRUE(server->value(kPath).is_null());
}

TEST_F(BranchPresence, ClaimDecidesOnTheRecordItFinds) {
  struct Case {
    const char* name;
    Json before;
    std::optional<std::string> message;  // nullopt: the claim is ok and rewrites the record
  };
  const std::int64_t earlier = nowMs() - 60'000;
  const std::vector<Case> cases = {
      {"own live record", record("device-a", earlier), std::nullopt},
      {"own record not connected",
       {{"connected", false}, {"deviceId", "device-a"}, {"since", earlier}},
       std::nullopt},
      {"another device, connected false",
       {{"connected", false}, {"deviceId", "device-b"}},
       std::nullopt},
      {"another device, connected the text true",
       {{"connected", "true"}, {"deviceId", "device-b"}},
       std::nullopt},
      {"another device, connected 1", {{"connected", 1}, {"deviceId", "device-b"}}, std::nullopt},
      {"another device, connected missing", {{"deviceId", "device-b"}}, std::nullopt},
      {"another device, live", record("device-b", earlier), kInUse},
      {"live without a deviceId", {{"connected", true}}, kInUse},
      {"live with a deviceId that is no text", {{"connected", true}, {"deviceId", 7}}, kInUse},
      {"a plain text", "device-a", kNoConnection},
      {"a number", 5, kNoConnection},
      {"a flag", true, kNoConnection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->set(kPath, c.before);
    auto stored = server->value(kPath);
    loop.advance(1s);  // so a rewritten record has a new "since"

    auto result = finish(deviceA.claimBranch("branch-1", "device-a"));

    EXPECT_EQ(result.ok, !c.message.has_value());
    EXPECT_EQ(result.message, c.message);
    if (c.message) {
      EXPECT_EQ(server->value(kPath), stored);
      EXPECT_TRUE(databaseA->armedOnDisconnect().empty());
    } else {
      EXPECT_EQ(server->value(kPath), record("device-a", nowMs()));
      EXPECT_FALSE(databaseA->armedOnDisconnect().empty());
    }
    finish(deviceA.releaseBranch("branch-1", "device-a"));
    server->set(kPath, nullptr);
  }
}

TEST_F(BranchPresence, OfTwoDevicesClaimingAFreeRecordAtOnceExactlyOneWins) {
  auto claimA = deviceA.claimBranch("branch-1", "device-a");
  auto claimB = deviceB.claimBranch("branch-1", "device-b");
  loop.runUntilIdle();

  ASSERT_TRUE(claimA.done() && claimB.done());
  auto a = claimA.get();
  auto b = claimB.get();
  EXPECT_NE(a.ok, b.ok);
  // The first commit wins; the loser's handler ran again on the winner's record and aborted.
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(b.message, kInUse);
  EXPECT_EQ(databaseA->handlerRuns(), 1);
  EXPECT_EQ(databaseB->handlerRuns(), 2);
  EXPECT_EQ(server->value(kPath)["deviceId"], "device-a");
  EXPECT_EQ(databaseA->armedOnDisconnect().size(), 1u);
  EXPECT_TRUE(databaseB->armedOnDisconnect().empty());
}

TEST_F(BranchPresence, AWriteBetweenReadAndCommitMakesTheHandlerDecideAgain) {
  server->setLatency(50ms);
  auto claim = deviceA.claimBranch("branch-1", "device-a");
  loop.advance(110ms);  // read free, the removal armed, the record written locally, not committed
  server->set(kPath, record("device-b", nowMs()));
  loop.advance(1s);

  ASSERT_TRUE(claim.done());
  EXPECT_EQ(claim.get().message, kInUse);
  EXPECT_EQ(databaseA->handlerRuns(), 2);
  EXPECT_EQ(server->value(kPath)["deviceId"], "device-b");
}

TEST_F(BranchPresence, ClaimFailuresBecomeTheConnectionMessage) {
  struct Case {
    const char* name;
    Json before;
    std::function<void(FakeRealtimeDatabase&)> fault;
    // Written by another writer after the claim has read the record, before its transaction.
    std::optional<Json> meanwhile;
    std::string message;
    bool armedAfter;  // the removal stays armed for a record that may have been written
    std::string log;
  };
  const std::vector<Case> cases = {
      {"the read fails", nullptr, [](FakeRealtimeDatabase& db) { db.failGets("offline"); },
       std::nullopt, kNoConnection, false, "[Backend] claimBranch: offline"},
      {"the removal is not accepted", nullptr,
       [](FakeRealtimeDatabase& db) { db.failOnDisconnect("permission denied"); }, std::nullopt,
       kNoConnection, false, "[Backend] claimBranch: permission denied"},
      // Read back afterwards, the record is not this device's: the removal is taken back.
      {"the transaction is lost on the way", nullptr,
       [](FakeRealtimeDatabase& db) { db.failTransactions("network down"); }, std::nullopt,
       kNoConnection, false, "[Backend] claimBranch: network down"},
      {"the node holds a text", "device-a", [](FakeRealtimeDatabase&) {}, std::nullopt,
       kNoConnection, false,
       "[Backend] claimBranch: the presence record is a text, not an object"},
      {"refused, and the removal is not cancelled", nullptr,
       [](FakeRealtimeDatabase& db) { db.failCancels("offline"); }, record("device-b", 1), kInUse,
       true, "[Backend] claimBranch: the on-disconnect removal was not cancelled: offline"},
      {"the text, and the removal is not cancelled", nullptr,
       [](FakeRealtimeDatabase& db) { db.failCancels("offline"); }, Json("device-a"),
       kNoConnection, true,
       "[Backend] claimBranch: the presence record is a text, not an object; the "
       "on-disconnect removal was not cancelled: offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = FakeRealtimeServer::create();
    server->setLatency(10ms);
    auto database = server->connect();
    auto device = adapterOn(database);
    server->set(kPath, c.before);
    c.fault(*database);
    ScopedDebugLogCapture log;

    auto claim = device.claimBranch("branch-1", "device-a");
    loop.advance(15ms);  // read at 10 ms; the removal is accepted and the handler runs at 20 ms
    if (c.meanwhile) server->set(kPath, *c.meanwhile);
    loop.advance(1s);
    ASSERT_TRUE(claim.done());
    auto result = claim.get();

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
    // Only a refusal says that another device holds the branch.
    EXPECT_EQ(result.unreachable, c.message == kNoConnection);
    // Nothing of this device was written.
    EXPECT_EQ(server->value(kPath), c.meanwhile.value_or(c.before));
    EXPECT_EQ(database->armedOnDisconnect().size(), c.armedAfter ? 1u : 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
  }
}

// A claim whose transaction brought no answer may or may not have written this device's
// record. Its removal on disconnect may stay armed only while that record may stand: another
// device's record outlives this device's connection.
TEST_F(BranchPresence, AClaimWithoutAnswerNeverRemovesAnotherDevicesRecord) {
  struct Case {
    const char* name;
    Json before;
    std::function<void(FakeRealtimeDatabase&)> fault;
    bool claimedByBAfter;                // device B claims once A's claim has failed
    std::optional<std::string> holder;  // after A's connection ends; nullopt: no record
  };
  const std::vector<Case> cases = {
      {"another device holds the branch", record("device-b", 1),
       [](FakeRealtimeDatabase& db) { db.failTransactions("lost"); }, false, "device-b"},
      {"free, and another device takes it next", nullptr,
       [](FakeRealtimeDatabase& db) { db.failTransactions("lost"); }, true, "device-b"},
      {"this device's record was written and its answer lost", nullptr,
       [](FakeRealtimeDatabase& db) { db.loseNextCommitAnswer(); }, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = FakeRealtimeServer::create();
    auto a = server->connect();
    auto b = server->connect();
    auto adapterA = adapterOn(a);
    auto adapterB = adapterOn(b);
    server->set(kPath, c.before);
    c.fault(*a);

    EXPECT_FALSE(finish(adapterA.claimBranch("branch-1", "device-a")).ok);
    a->failTransactions(std::nullopt);
    if (c.claimedByBAfter) {
      EXPECT_TRUE(finish(adapterB.claimBranch("branch-1", "device-b")).ok);
    }
    a->dropConnection();
    loop.runUntilIdle();

    const Json after = server->value(kPath);
    if (c.holder) {
      EXPECT_EQ(holderOf(after), *c.holder) << after.dump();
    } else {
      EXPECT_TRUE(after.is_null()) << after.dump();
    }
    EXPECT_TRUE(loop.unhandledFailures().empty());
  }
}

// The record cannot be read back at once (the connection is down): the removal stays armed,
// since this device's record may stand, until a read shows whose record it is.
TEST_F(BranchPresence, AClaimWithoutAnswerIsSettledOnceTheRecordCanBeRead) {
  server->setLatency(10ms);
  databaseA->failTransactions("lost");
  auto claim = deviceA.claimBranch("branch-1", "device-a");
  loop.advance(15ms);  // read free at 10 ms; the removal is accepted at 20 ms
  databaseA->failGets("offline");
  loop.advance(1s);
  ASSERT_TRUE(claim.done());
  EXPECT_EQ(claim.get().message, kNoConnection);
  EXPECT_EQ(databaseA->armedOnDisconnect().size(), 1u);

  databaseA->failTransactions(std::nullopt);
  auto claimB = deviceB.claimBranch("branch-1", "device-b");
  loop.advance(1s);
  ASSERT_TRUE(claimB.done() && claimB.get().ok);
  databaseA->failGets(std::nullopt);
  loop.advance(2min);
  EXPECT_TRUE(databaseA->armedOnDisconnect().empty());

  databaseA->dropConnection();
  EXPECT_EQ(holderOf(server->value(kPath)), "device-b");
  EXPECT_TRUE(loop.unhandledFailures().empty());
}

// A later claim of this device arms a removal of its own: settling an earlier claim without
// answer must not take that one back, whatever order their answers come in. Here the earlier
// claim's read finds the record free just before the later claim writes it, and its cancel
// would reach the server just after the later claim's arming.
TEST_F(BranchPresence, SettlingAClaimWithoutAnswerLeavesALaterClaimsRemovalArmed) {
  server->setLatency(10ms);
  databaseA->failTransactions("lost");
  auto lost = deviceA.claimBranch("branch-1", "device-a");
  loop.advance(15ms);
  databaseA->failGets("offline");
  loop.advance(5ms);  // the read back fails at 20 ms: tried again after a pause of 1 s
  ASSERT_TRUE(lost.done());
  databaseA->failTransactions(std::nullopt);
  databaseA->failGets(std::nullopt);
  loop.advance(995ms);  // 1.015 s: the read back goes out again at 1.020 s

  auto later = deviceA.claimBranch("branch-1", "device-a");
  loop.advance(1s);
  ASSERT_TRUE(later.done());
  EXPECT_TRUE(later.get().ok);
  EXPECT_EQ(databaseA->armedOnDisconnect(), std::vector<std::string>{kPath});
  databaseA->dropConnection();
  EXPECT_TRUE(server->value(kPath).is_null());
}

// The record is read first: another device's live record (or a value no claim may overwrite)
// is refused before anything is armed. Else the removal on disconnection is armed before the
// claim's record can be written, and taken back when nothing of this device was written.
TEST_F(BranchPresence, AClaimArmsItsRemovalBeforeItWritesTheRecord) {
  const std::string read = "get " + kPath;
  const std::string arm = "onDisconnectRemove " + kPath;
  const std::string write = "runTransaction " + kPath;
  struct Case {
    const char* name;
    Json before;
    std::vector<std::string> calls;
    Json afterDisconnect;  // this device's record goes; another device's, or a text, stays
  };
  const std::vector<Case> cases = {
      {"free", nullptr, {read, arm, write}, nullptr},
      {"own record", record("device-a", 1), {read, arm, write}, nullptr},
      {"held by another device", record("device-b", 1), {read}, record("device-b", 1)},
      {"a text", "device-a", {read}, "device-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = FakeRealtimeServer::create();
    auto database = server->connect();
    auto device = adapterOn(database);
    server->set(kPath, c.before);

    finish(device.claimBranch("branch-1", "device-a"));
    EXPECT_EQ(database->calls(), c.calls);

    database->dropConnection();
    EXPECT_EQ(server->value(kPath), c.afterDisconnect);
  }
}

TEST_F(BranchPresence, ADeviceGoneRightAfterItsClaimCommittedFreesTheBranch) {
  server->setLatency(5ms);
  databaseA->dieAfterNextCommit();
  auto claimA = deviceA.claimBranch("branch-1", "device-a");
  loop.advance(1s);
  ASSERT_TRUE(databaseA->isDead());
  EXPECT_FALSE(claimA.done());

  EXPECT_TRUE(server->value(kPath).is_null());
  auto claimB = deviceB.claimBranch("branch-1", "device-b");
  loop.advance(1s);
  ASSERT_TRUE(claimB.done());
  EXPECT_TRUE(claimB.get().ok);
  EXPECT_EQ(server->value(kPath)["deviceId"], "device-b");
}

TEST_F(BranchPresence, ABranchChangesHandsOnlyAfterItsHolderLosesItsConnection) {
  ASSERT_TRUE(finish(deviceA.claimBranch("branch-1", "device-a")).ok);
  StreamRecorder<ConnectionStatus> seenByA(deviceA.watchConnection("branch-1", "device-a"));

  EXPECT_EQ(finish(deviceB.claimBranch("branch-1", "device-b")).message, kInUse);
  databaseA->dropConnection();
  loop.runUntilIdle();
  EXPECT_TRUE(finish(deviceB.claimBranch("branch-1", "device-b")).ok);
  // Back online, A finds B's record and cannot take it back.
  EXPECT_EQ(finish(deviceA.claimBranch("branch-1", "device-a")).message, kInUse);
  loop.runUntilIdle();

  using enum ConnectionStatus;
  EXPECT_EQ(seenByA.values(), (std::vector<ConnectionStatus>{owned, released, takenOver}));
}

TEST_F(BranchPresence, WatchConnectionMapsEveryValueOfTheRecordInOrder) {
  StreamRecorder<ConnectionStatus> statuses(deviceA.watchConnection("branch-1", "device-a"));
  loop.runUntilIdle();
  const std::vector<Json> sequence = {
      record("device-a", 1), {{"connected", false}, {"deviceId", "device-a"}},
      record("device-b", 2), nullptr,
      "connected",           record("device-a", 3),
      record("device-a", 4),  // rewritten by a new claim: the same status once more
      {{"connected", true}},
  };
  for (const auto& value : sequence) {
    server->set(kPath, value);
    loop.runUntilIdle();
  }

  using enum ConnectionStatus;
  EXPECT_EQ(statuses.values(),
            (std::vector<ConnectionStatus>{released, owned, released, takenOver, released, released,
                                           owned, owned, takenOver}));
  EXPECT_TRUE(statuses.errors().empty());
}

TEST_F(BranchPresence, AClaimIsSeenLocallyBeforeTheServerHasIt) {
  server->setLatency(100ms);
  StreamRecorder<ConnectionStatus> statuses(deviceA.watchConnection("branch-1", "device-a"));
  auto claim = deviceA.claimBranch("branch-1", "device-a");
  loop.advance(250ms);  // read, the removal armed; the record's commit is on its way

  using enum ConnectionStatus;
  EXPECT_EQ(statuses.values(), (std::vector<ConnectionStatus>{released, owned}));
  EXPECT_TRUE(server->value(kPath).is_null());
  EXPECT_FALSE(claim.done());

  loop.advance(1s);
  EXPECT_TRUE(claim.get().ok);
  // The server's time of the write replaces the local estimate of "since": one more value.
  EXPECT_EQ(statuses.values(), (std::vector<ConnectionStatus>{released, owned, owned}));
}

TEST_F(BranchPresence, EachWatchHasItsOwnListenerAndErrorsReachTheSubscriber) {
  StreamRecorder<ConnectionStatus> first(deviceA.watchConnection("branch-1", "device-a"));
  StreamRecorder<ConnectionStatus> second(deviceA.watchConnection("branch-1", "device-a"));
  loop.runUntilIdle();
  EXPECT_EQ(databaseA->listenerCount(), 2u);

  databaseA->emitListenerError(kPath, "permission denied");
  loop.runUntilIdle();
  EXPECT_EQ(first.errors(), std::vector<std::string>{"permission denied"});
  EXPECT_EQ(first.order(), "ve");

  finish(first.cancel());
  EXPECT_EQ(databaseA->listenerCount(), 1u);
  server->set(kPath, record("device-a", 1));
  loop.runUntilIdle();
  EXPECT_EQ(first.values().size(), 1u);
  EXPECT_EQ(second.order(), "vev");
}

TEST_F(BranchPresence, ReleaseRemovesOnlyThisDevicesRecord) {
  struct Case {
    const char* name;
    Json before;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"own live record", record("device-a", 1), true},
      {"own record not connected", {{"connected", false}, {"deviceId", "device-a"}}, true},
      {"another device's record", record("device-b", 1), false},
      {"another device's record not connected",
       {{"connected", false}, {"deviceId", "device-b"}},
       false},
      {"no record", nullptr, false},
      {"a plain text", "device-a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->set(kPath, c.before);
    finish(deviceA.releaseBranch("branch-1", "device-a"));
    EXPECT_EQ(server->value(kPath), c.removed ? Json(nullptr) : c.before);
  }
}

TEST_F(BranchPresence, AfterReleaseNoRemovalIsLeftForALaterDisconnect) {
  ASSERT_TRUE(finish(deviceA.claimBranch("branch-1", "device-a")).ok);
  finish(deviceA.releaseBranch("branch-1", "device-a"));
  EXPECT_TRUE(server->value(kPath).is_null());
  EXPECT_TRUE(databaseA->armedOnDisconnect().empty());

  ASSERT_TRUE(finish(deviceB.claimBranch("branch-1", "device-b")).ok);
  databaseA->dropConnection();
  EXPECT_EQ(server->value(kPath)["deviceId"], "device-b");
}

TEST_F(BranchPresence, ReleaseSwallowsEveryFailureAndKeepsWhatWasDone) {
  ScopedDebugLogCapture log;
  ASSERT_TRUE(finish(deviceA.claimBranch("branch-1", "device-a")).ok);
  const Json held = server->value(kPath);

  // The removal fails: the record stays, and so does its removal on disconnection.
  databaseA->failTransactions("offline");
  finish(deviceA.releaseBranch("branch-1", "device-a"));
  EXPECT_EQ(server->value(kPath), held);
  EXPECT_EQ(databaseA->armedOnDisconnect().size(), 1u);
  databaseA->failTransactions(std::nullopt);

  // The cancel fails after the removal: the removal stays done.
  databaseA->failCancels("offline");
  finish(deviceA.releaseBranch("branch-1", "device-a"));
  EXPECT_TRUE(server->value(kPath).is_null());
  EXPECT_EQ(databaseA->armedOnDisconnect().size(), 1u);
  databaseA->failCancels(std::nullopt);

  EXPECT_TRUE(loop.unhandledFailures().empty());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0],
            "[Backend] releaseBranch: the presence record was not removed: offline");
  EXPECT_EQ(log.lines()[1],
            "[Backend] releaseBranch: the on-disconnect removal was not cancelled: offline");
}

// A's release reads its own record; before its removal lands, A's connection drops, the server
// removes the record and B claims the branch. A's late write must not delete B's record.
TEST_F(BranchPresence, ALateReleaseLeavesAnotherDevicesNewRecordAlone) {
  ASSERT_TRUE(finish(deviceA.claimBranch("branch-1", "device-a")).ok);
  server->setLatency(10ms);
  auto release = deviceA.releaseBranch("branch-1", "device-a");
  loop.advance(12ms);  // A has seen its own record
  databaseA->dropConnection();
  ASSERT_TRUE(server->value(kPath).is_null());
  auto claim = deviceB.claimBranch("branch-1", "device-b");
  loop.advance(1s);
  ASSERT_TRUE(release.done());
  ASSERT_TRUE(claim.done());
  EXPECT_TRUE(claim.get().ok);
  EXPECT_EQ(server->value(kPath)["deviceId"], "device-b");
  EXPECT_TRUE(databaseA->armedOnDisconnect().empty());
  EXPECT_EQ(databaseB->armedOnDisconnect().size(), 1u);
}

TEST_F(BranchPresence, ABranchIdThatWouldNameAnotherNodeIsRefused) {
  server->set("presence/a", record("device-b", 1));
  for (const std::string id : {"", "a/b", "a/../b", "a.b", "a#b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(finish(deviceA.claimBranch(id, "device-a")).message, kNoConnection);
    finish(deviceA.releaseBranch(id, "device-a"));
    StreamRecorder<ConnectionStatus> statuses(deviceA.watchConnection(id, "device-a"));
    loop.runUntilIdle();
    EXPECT_EQ(statuses.order(), "ed");
  }
  EXPECT_EQ(server->value("presence"), (Json{{"a", record("device-b", 1)}}));
  EXPECT_EQ(databaseA->handlerRuns(), 0);
}

}  // namespace
}  // namespace tevano
