// The realtime database client against the wire server of tools/backend (firebase-server with
// on-disconnect actions and one-time reads), with ID tokens of the Authentication emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/firebase/firebase_authentication.h"
#include "platform/firebase/firebase_realtime_database.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/qt/qt_http_client.h"
#include "platform/qt/qt_test_support.h"
#include "support/fake_key_value_store.h"

namespace tevano {
namespace {

using namespace std::chrono_literals;
using testing::runQtUntil;
using testing::waitFor;

// Reads the first whitespace-separated token of a file in the directory named by
// TEVANO_TEST_BACKEND_DIR. An unset variable throws, and so does a missing or empty file, so
// device() stops before any connection is tried.
std::string backendFile(const std::string& name) {
  const char* dir = std::getenv("TEVANO_TEST_BACKEND_DIR");
  if (dir == nullptr) throw std::runtime_error("TEVANO_TEST_BACKEND_DIR is not set");
  std::ifstream file(std::string(dir) + "/" + name);
  std::string value;
  if (!(file >> value)) throw std::runtime_error("the local backend is not running: " + name);
  return value;
}

// Runs the Qt loop for up to 20 seconds. A timeout only records a nonfatal failure, and get() is
// still called on the task in either case.
template <class T>
T await(const Task<T>& task) {
  EXPECT_TRUE(waitFor(task, 20s)) << "no answer in time";
  return task.get();
}

// Every value a watcher received, in order.
struct Watch {
  std::vector<Json> values;
  std::vector<std::string> errors;
  // The listeners capture this, so they append into the Watch that built them, for as long as its
  // subscription lives.
  StreamSubscription subscription;

  Watch(RealtimeDatabase& database, const std::string& path) {
    subscription = database.watchValue(path).listen(
        [this](const Json& value) { values.push_back(value); },
        [this](std::exception_ptr failure) { errors.push_back(describeFailure(failure)); });
  }
  // Succeeds only while the latest value equals the expected one, so an earlier match that a later
  // value replaced does not count. nullptr compares as a null Json, the form an absent node
  // arrives in.
  bool waitFor(const Json& value) {
    return runQtUntil([&] { return !values.empty() && values.back() == value; }, 20s);
  }
};

// A presence claim as the adapter makes it: taken when free or already this device's.
RealtimeDatabase::TransactionHandler claimFor(const std::string& deviceId) {
  // A null current value, or a record of this same device, yields a fresh record with a server
  // timestamp; any other record aborts with nullopt. Example: current {"deviceId":"device-a"} with
  // deviceId "device-b" gives nullopt. An object without deviceId reads as "" and is refused
  // unless deviceId is empty.
  return [deviceId](const Json& current) -> std::optional<Json> {
    if (!current.is_null() && current.value("deviceId", "") != deviceId) return std::nullopt;
    return Json{{"deviceId", deviceId}, {"lastSeen", RealtimeDatabase::serverTimestamp()}};
  };
}

class RealtimeDatabaseTest : public ::testing::Test {
 protected:
  // A device: its own signed-in user and its own connection.
  struct Device {
    std::shared_ptr<FirebaseAuthentication> auth;
    std::shared_ptr<FirebaseRealtimeDatabase> database;
  };

  // Each call signs in a fresh anonymous user with its own fake key-value store, so two devices
  // never share a session, and opens its own database connection for that user.
  Device device() {
    const auto host = backendFile("auth_host");
    Device d;
    d.auth = std::make_shared<FirebaseAuthentication>(
        "local-api-key",
        FirebaseEndpoints{"http://" + host + "/identitytoolkit.googleapis.com/v1",
                          "http://" + host + "/securetoken.googleapis.com/v1"},
        http, std::make_shared<testing::FakeKeyValueStore>());
    // Awaited before the database is created, so the connection starts with a signed-in user.
    await(d.auth->signInAnonymously());
    FirebaseRealtimeDatabase::Settings settings;
    settings.databaseUrl = backendFile("database_url");
    // A reconnect backoff between 200 ms and 1 s keeps a reconnect after interruptConnection()
    // well inside the 20-second waits.
    settings.minBackoff = 200ms;
    settings.maxBackoff = 1s;
    settings.requestTimeout = 10s;
    d.database = FirebaseRealtimeDatabase::create(settings, d.auth);
    return d;
  }

  // The steady-clock tick count gives each test its own node, so runs against the same server do
  // not see each other's data.
  std::string uniquePath(const std::string& name) {
    return "tests/" + name + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  // Declared before http, so the loop is built first and destroyed last.
  QtEventLoop loop;
  std::shared_ptr<QtHttpClient> http = std::make_shared<QtHttpClient>();
};

TEST_F(RealtimeDatabaseTest, ValuesTimestampsAndRemovalReachWatchers) {
  auto a = device();
  auto b = device();
  const auto path = uniquePath("values");
  // B watches before A writes, so it sees both the empty start and the write.
  Watch watch(*b.database, path);
  ASSERT_TRUE(watch.waitFor(nullptr));  // the current state first: nothing

  // Wall-clock milliseconds before the write. The check below lets the resolved stamp be up to
  // 5000 ms earlier, for a server clock behind the test's.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const Json value{{"name", "Şube 1"},
                   {"count", 3},
                   {"ratio", 0.5},
                   {"on", true},
                   {"stamp", RealtimeDatabase::serverTimestamp()}};
  // The handler ignores the current value. The committed result carries the stamp placeholder
  // already resolved by the server to an integer.
  auto result = await(a.database->runTransaction(path, [value](const Json&) { return value; }));
  ASSERT_TRUE(result.committed);
  ASSERT_TRUE(result.value.contains("stamp"));
  ASSERT_TRUE(result.value["stamp"].is_number_integer());
  EXPECT_GE(result.value["stamp"].get<long long>(), before - 5000);
  EXPECT_EQ(result.value["count"], 3);
  // Values keep their kinds through the round trip: 3 stays an integer and 0.5 stays a float.
  EXPECT_TRUE(result.value["count"].is_number_integer());
  EXPECT_TRUE(result.value["ratio"].is_number_float());
  EXPECT_EQ(result.value["name"], "Şube 1");

  ASSERT_TRUE(watch.waitFor(result.value));
  EXPECT_EQ(await(b.database->get(path)), result.value);

  // A transaction over an existing, mixed value: its hash must match the server's.
  auto second = await(a.database->runTransaction(path, [](const Json& current) {
    // Copies the whole value and adds one to count, 3 to 4, so the integer stamp and the float
    // ratio go back in the value sent.
    Json next = current;
    next["count"] = current["count"].get<int>() + 1;
    return std::optional<Json>(next);
  }));
  ASSERT_TRUE(second.committed);
  EXPECT_EQ(second.value["count"], 4);

  // The removal reaches the watcher as null, and a one-time read of the missing node returns an
  // empty Json.
  await(a.database->remove(path));
  ASSERT_TRUE(watch.waitFor(nullptr));
  EXPECT_EQ(await(a.database->get(path)), Json());
  EXPECT_TRUE(watch.errors.empty());
}

TEST_F(RealtimeDatabaseTest, StaleTransactionRunsTheHandlerAgainOnTheServersValue) {
  auto a = device();
  auto b = device();
  const auto path = uniquePath("stale");
  // Seeds {"v":1}, so the next transaction's first run sees an existing value.
  await(a.database->runTransaction(path, [](const Json&) { return Json{{"v", 1}}; }));

  std::vector<Json> seen;
  auto transaction = a.database->runTransaction(path, [&](const Json& current) {
    seen.push_back(current);
    // Only on the first run: the link drops, and B's removal goes out unawaited through detach().
    // A's write is then made against a value the server no longer holds.
    if (seen.size() == 1) {
      // Another device removes the node while this one's write is held back by a lost link.
      a.database->interruptConnection();
      b.database->remove(path).detach();
    }
    return std::optional<Json>(Json{{"v", 2}});
  });
  auto result = await(transaction);
  EXPECT_TRUE(result.committed);
  EXPECT_EQ(result.value, Json({{"v", 2}}));
  // The handler ran exactly twice: first on {"v":1}, then again on the server's null after the
  // mismatch. The second result is the one committed.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Json({{"v", 1}}));
  EXPECT_EQ(seen[1], Json());
}

TEST_F(RealtimeDatabaseTest, BranchHandOverWhenTheHoldersConnectionIsCut) {
  auto a = device();
  auto b = device();
  const auto path = uniquePath("presence");

  auto claimedByA = await(a.database->runTransaction(path, claimFor("device-a")));
  ASSERT_TRUE(claimedByA.committed);
  // Registers a removal that the server carries out when A's connection is lost.
  await(a.database->onDisconnectRemove(path));

  // B's handler sees A's record and returns nullopt, so nothing commits and the result holds the
  // server's current value.
  auto refused = await(b.database->runTransaction(path, claimFor("device-b")));
  EXPECT_FALSE(refused.committed);
  EXPECT_EQ(refused.value.value("deviceId", ""), "device-a");

  Watch watch(*b.database, path);
  // Waits for the first value, so B's listener is in place before the cut.
  ASSERT_TRUE(runQtUntil([&] { return !watch.values.empty(); }, 20s));
  a.database->interruptConnection();  // A's socket is cut: the server removes the record
  ASSERT_TRUE(watch.waitFor(nullptr));

  auto claimedByB = await(b.database->runTransaction(path, claimFor("device-b")));
  EXPECT_TRUE(claimedByB.committed);
  EXPECT_EQ(claimedByB.value.value("deviceId", ""), "device-b");
  // A's one-time read, made after its reconnect, shows B's claim.
  EXPECT_EQ(await(a.database->get(path)).value("deviceId", ""), "device-b");  // A is back
}

TEST_F(RealtimeDatabaseTest, CancelledRemovalStaysCancelledAndWatchersResumeAfterReconnect) {
  auto a = device();
  auto b = device();
  const auto path = uniquePath("cancel");
  await(a.database->runTransaction(path, claimFor("device-a")));
  await(a.database->onDisconnectRemove(path));
  // The cancel drops the removal registered just before it, so cutting A's link below must leave
  // the record in place.
  await(a.database->cancelOnDisconnect(path));

  Watch watch(*a.database, path);
  // A's listener is in place before the cut, so anything it gets afterwards comes through the
  // reconnect.
  ASSERT_TRUE(runQtUntil([&] { return !watch.values.empty(); }, 20s));
  a.database->interruptConnection();
  // While A is away, another device changes the node; A's watcher gets it once back.
  await(b.database->runTransaction(path, [](const Json& current) {
    Json next = current;
    next["note"] = "changed";
    return std::optional<Json>(next);
  }));
  ASSERT_TRUE(runQtUntil(
      [&] { return !watch.values.empty() && watch.values.back().value("note", "") == "changed"; },
      20s));
  EXPECT_EQ(watch.values.back().value("deviceId", ""), "device-a");  // the record stayed
  // Nothing twice: each value arrived once.
  for (std::size_t i = 1; i < watch.values.size(); ++i) {
    EXPECT_NE(watch.values[i], watch.values[i - 1]);
  }
}

TEST_F(RealtimeDatabaseTest, ValueHashIsTheServersCanonicalForm) {
  // The forms the server hashes: leaves by kind, children by key with integers first.
  EXPECT_EQ(FirebaseRealtimeDatabase::valueHash(nullptr), "");
  EXPECT_EQ(FirebaseRealtimeDatabase::valueHash("a"),
            FirebaseRealtimeDatabase::valueHash(Json("a")));
  EXPECT_NE(FirebaseRealtimeDatabase::valueHash(Json("1")),
            FirebaseRealtimeDatabase::valueHash(Json(1)));
  // Integer 1 and double 1.0 hash alike, while the string "1" hashes differently. A null child
  // counts as absent.
  EXPECT_EQ(FirebaseRealtimeDatabase::valueHash(Json(1)),
            FirebaseRealtimeDatabase::valueHash(Json(1.0)));
  EXPECT_EQ(FirebaseRealtimeDatabase::valueHash(Json{{"b", 1}, {"a", 2}}),
            FirebaseRealtimeDatabase::valueHash(Json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(FirebaseRealtimeDatabase::valueHash(Json{{"a", 2}, {"gone", nullptr}}),
            FirebaseRealtimeDatabase::valueHash(Json{{"a", 2}}));
}

}  // namespace
}  // namespace tevano
