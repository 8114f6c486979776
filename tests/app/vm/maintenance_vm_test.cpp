/*
 * Tests MaintenanceVm, which follows the maintenance flag of one settings document through the
 * fake document database. The fixture records the flag at each notification, and every write
 * drains the test loop so the snapshot is delivered before the assertions run. The tests check
 * three things: each snapshot notifies even when the flag is unchanged; bad values and listener
 * failures keep the last flag while the watch continues; and dispose, or destroying the
 * view-model, closes its listener.
 */
#include "app/vm/maintenance_vm.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/fake_document_database.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using testing::FakeDocumentDatabase;

const DocumentPath kSettings = {"globalConfig", "appSettings"};

class MaintenanceVmTest : public ::testing::Test {
 protected:
  TestLoop loop;
  std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();
  // The view-model shares the fake database, so the tests can write to and fail the document it
  // watches.
  std::unique_ptr<MaintenanceVm> vm = std::make_unique<MaintenanceVm>(firestore);
  // The flag at each notification.
  std::vector<bool> seen;

  void SetUp() override {
    // The flag is read at notification time, so seen holds the value after each update, not only a
    // call count.
    vm->addListener([this] { seen.push_back(vm->isUnderMaintenance()); });
  }
  void set(const Json& data) {
    firestore->set(kSettings, data);
    loop.runUntilIdle();
  }
};

TEST_F(MaintenanceVmTest, EveryValueNotifiesAlsoAnUnchangedOne) {
  EXPECT_FALSE(vm->isUnderMaintenance());  // until the backend answers
  loop.runUntilIdle();
  EXPECT_EQ(seen, std::vector<bool>{false});  // no document: not under maintenance

  set(Json::object());
  set({{"isUnderMaintain", true}});
  set({{"isUnderMaintain", true}, {"note", "same flag, other data"}});
  set({{"isUnderMaintain", false}});
  // Five snapshots give five notifications. The missing document and the empty object have no key,
  // so both give false. The two true snapshots follow, and the repeated true still notifies. The
  // last snapshot gives false.
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true, true, false}));
}

TEST_F(MaintenanceVmTest, AnErrorChangesNothing) {
  set({{"isUnderMaintain", true}});
  set({{"isUnderMaintain", "true"}});  // not a flag: a stream error
  firestore->failListeners(kSettings, "unavailable");
  loop.runUntilIdle();
  EXPECT_TRUE(vm->isUnderMaintenance());
  // Only the first valid snapshot was recorded. The string value and the listener failure added
  // nothing to seen.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  // The string-typed flag and the failed listener each end up as an unhandled failure on the loop,
  // two in all.
  EXPECT_EQ(loop.takeUnhandledFailures().size(), 2u);

  set({{"isUnderMaintain", false}});  // the watch goes on
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

TEST_F(MaintenanceVmTest, DisposeStopsFollowingTheFlag) {
  loop.runUntilIdle();
  vm->dispose();
  loop.runUntilIdle();
  // After dispose and a drained loop, no listener is open on the settings path, so the later write
  // reaches nobody.
  EXPECT_EQ(firestore->openListeners(kSettings), 0u);
  set({{"isUnderMaintain", true}});
  EXPECT_FALSE(vm->isUnderMaintenance());

  // Dropped without dispose, it lets go of its listener too.
  auto other = std::make_unique<MaintenanceVm>(firestore);
  loop.runUntilIdle();
  EXPECT_EQ(firestore->openListeners(kSettings), 1u);
  other.reset();
  loop.runUntilIdle();
  EXPECT_EQ(firestore->openListeners(kSettings), 0u);
}

}  // namespace
}  // namespace tevano
