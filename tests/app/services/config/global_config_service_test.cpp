/*
 * Tests GlobalConfigService::watchMaintenanceMode, which turns each snapshot of the
 * globalConfig/appSettings document into a flag. A missing document, or a missing or null
 * isUnderMaintain, gives false, and a boolean gives its own value. Any other type becomes a stream
 * error, after which the stream goes on. Each watch opens its own listener, so failing or
 * cancelling one leaves the others working.
 */
#include "app/services/global_config_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_document_database.h"
#include "support/stream_recorder.h"
#include "support/test_loop.h"

namespace tevano {
namespace {

using testing::FakeDocumentDatabase;
using testing::StreamRecorder;

const DocumentPath kSettings = {"globalConfig", "appSettings"};

class MaintenanceFlag : public ::testing::Test {
 protected:
  TestLoop loop;
  std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();
  GlobalConfigService service{firestore};
};

// Traced: no document, {}, null → false three times; true twice (each snapshot emits, even with an
// unchanged flag); "true" and 1 → two errors; false and then the removal → false twice. This gives
// "vvvvveevv", and the stream never ends.
TEST_F(MaintenanceFlag, EverySnapshotBecomesAFlagOrAnError) {
  StreamRecorder<bool> flags(service.watchMaintenanceMode());
  loop.runUntilIdle();  // no document yet
  const std::vector<Json> documents = {
      Json::object(),
      {{"isUnderMaintain", nullptr}},
      {{"isUnderMaintain", true}},
      {{"isUnderMaintain", true}, {"note", "same flag, other data"}},
      {{"isUnderMaintain", "true"}},
      {{"isUnderMaintain", 1}},
      {{"isUnderMaintain", false}},
  };
  for (const auto& data : documents) {
    firestore->set(kSettings, data);
    loop.runUntilIdle();
  }
  firestore->remove(kSettings);
  loop.runUntilIdle();

  EXPECT_EQ(flags.order(), "vvvvveevv");
  EXPECT_EQ(flags.values(), (std::vector<bool>{false, false, false, true, true, false, false}));
  EXPECT_FALSE(flags.done());
}

// A listener failure reaches both watches. After the first watch is cancelled, its listener is
// gone, and the second watch keeps receiving values past its own error.
TEST_F(MaintenanceFlag, ListenerFailuresAreStreamErrorsAndEachListenerIsItsOwn) {
  firestore->set(kSettings, {{"isUnderMaintain", true}});
  StreamRecorder<bool> first(service.watchMaintenanceMode());
  StreamRecorder<bool> second(service.watchMaintenanceMode());
  loop.runUntilIdle();
  EXPECT_EQ(firestore->openListeners(kSettings), 2u);

  firestore->failListeners(kSettings, "unavailable");
  loop.runUntilIdle();
  EXPECT_EQ(first.order(), "ve");
  EXPECT_EQ(first.errors(), std::vector<std::string>{"unavailable"});

  auto cancel = first.cancel();
  loop.runUntilIdle();
  EXPECT_EQ(firestore->openListeners(kSettings), 1u);
  firestore->set(kSettings, {{"isUnderMaintain", false}});
  loop.runUntilIdle();
  EXPECT_EQ(second.values(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace tevano
