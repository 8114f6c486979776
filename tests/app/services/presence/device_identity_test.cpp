/*
 * Tests DeviceIdentity, a process-wide id holder that is configured with a key-value store and a
 * random source. _generate turns 16 drawn values into 32 lowercase hex digits. getOrCreate reads
 * the stored id once and keeps any non-empty value as it is, or else generates an id and writes
 * it. Read and write failures reach the caller and leave nothing cached, and overlapping first
 * calls share one read and one write. Each test resets the shared state in both SetUp and
 * TearDown, and a task only completes after the test loop runs.
 */
#include "app/services/device_identity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_key_value_store.h"
#include "support/fake_secure_random.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using testing::FakeKeyValueStore;
using testing::FakeSecureRandom;

// The key the id is stored under; the tests inspect the fake store's reads, writes and values
// through it.
const std::string kKey = "orvanel_client.deviceId";

class DeviceIdentityTest : public ::testing::Test {
 protected:
  TestLoop loop;
  // Handed to DeviceIdentity through configure, so each test can script the draws and inspect the
  // store's traffic.
  std::shared_ptr<FakeKeyValueStore> store = std::make_shared<FakeKeyValueStore>();
  std::shared_ptr<FakeSecureRandom> random = std::make_shared<FakeSecureRandom>();

  // Reset comes before configure: the identity is static, so a cached id or an earlier test's
  // fakes would otherwise answer without touching this test's store.
  void SetUp() override {
    DeviceIdentity::resetForTesting();
    DeviceIdentity::configure(store, random);
  }
  void TearDown() override { DeviceIdentity::resetForTesting(); }

  // The loop must run until idle before get(), because the task only finishes once the fake
  // store's asynchronous read, and any write, has been processed.
  std::string getOrCreate() {
    auto task = DeviceIdentity::getOrCreate();
    loop.runUntilIdle();
    return task.get();
  }
};

TEST_F(DeviceIdentityTest, GenerateWritesEachByteAsTwoLowercaseDigitsInDrawnOrder) {
  // Worked example: 0 gives 00, 10 gives 0a, 255 gives ff and 171 gives ab, so each byte keeps its
  // leading zero and 16 draws yield 32 characters.
  random->script({0, 10, 255, 16, 1, 171, 205, 239, 9, 128, 127, 15, 240, 100, 200, 42});
  EXPECT_EQ(DeviceIdentity::_generate(), "000aff1001abcdef09807f0ff064c82a");
  EXPECT_EQ(random->draws(), 16u);

  // These draws are not scripted, so only the length and the alphabet are checked.
  for (int i = 0; i < 50; ++i) {
    auto id = DeviceIdentity::_generate();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST_F(DeviceIdentityTest, AFirstRunMakesAnIdStoresItAndReadsTheStoreOnce) {
  random->script(std::vector<unsigned>(16, 255));
  const std::string expected(32, 'f');

  EXPECT_EQ(getOrCreate(), expected);
  EXPECT_EQ(store->value(kKey), expected);
  EXPECT_EQ(getOrCreate(), expected);
  // Two calls but one read and one write: the second call is answered from the cached id.
  EXPECT_EQ(store->reads(), std::vector<std::string>{kKey});
  EXPECT_EQ(store->writes(), std::vector<std::string>{kKey});
}

TEST_F(DeviceIdentityTest, AStoredIdIsUsedUnchangedUnlessEmpty) {
  // Any non-empty stored value, even one that is not hex or is a single space, is returned
  // unchanged and never rewritten.
  for (const std::string stored : {"0123456789abcdef0123456789abcdef", "Not-A-Hex-Id", " "}) {
    SCOPED_TRACE(stored);
    DeviceIdentity::resetForTesting();
    DeviceIdentity::configure(store, random);
    store->put(kKey, stored);
    EXPECT_EQ(getOrCreate(), stored);
    EXPECT_TRUE(store->writes().empty());
  }

  DeviceIdentity::resetForTesting();
  DeviceIdentity::configure(store, random);
  // An empty stored string counts as missing, so a fresh 32-character id is written over it.
  store->put(kKey, "");
  auto id = getOrCreate();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(store->value(kKey), id);
}

TEST_F(DeviceIdentityTest, AStoreFailurePassesToTheCallerAndNothingIsCached) {
  store->failReads("disk unreadable");
  auto failedRead = DeviceIdentity::getOrCreate();
  loop.runUntilIdle();
  EXPECT_THROW(failedRead.get(), std::runtime_error);

  store->failReads(std::nullopt);
  store->failWrites("disk full");
  auto failedWrite = DeviceIdentity::getOrCreate();
  loop.runUntilIdle();
  EXPECT_THROW(failedWrite.get(), std::runtime_error);
  EXPECT_FALSE(store->value(kKey).has_value());

  store->failWrites(std::nullopt);
  auto id = getOrCreate();
  EXPECT_EQ(store->value(kKey), id);
  // Three reads: the failed read, the read before the failed write, and the final one. Neither
  // failure left an id cached, so each call went back to the store.
  EXPECT_EQ(store->reads().size(), 3u);
}

TEST_F(DeviceIdentityTest, OverlappingFirstCallsShareOneNewId) {
  // Held reads keep the first call in flight, so the second one arrives before any id exists. A
  // single pending read shows that the second call joined the first.
  store->holdReads(true);
  auto first = DeviceIdentity::getOrCreate();
  auto second = DeviceIdentity::getOrCreate();
  loop.runUntilIdle();
  EXPECT_EQ(store->heldReads(), 1u);
  store->releaseNextRead();
  loop.runUntilIdle();

  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(store->value(kKey), first.get());
  EXPECT_EQ(store->writes().size(), 1u);
}

}  // namespace
}  // namespace tevano
