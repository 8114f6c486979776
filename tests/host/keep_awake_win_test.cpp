#include "platform/win/keep_awake_win.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace tevano {
namespace {

// The flags this thread holds now (a call with ES_CONTINUOUS alone would clear them).
EXECUTION_STATE heldFlags() {
  const EXECUTION_STATE previous = SetThreadExecutionState(ES_CONTINUOUS);
  SetThreadExecutionState(previous | ES_CONTINUOUS);
  return previous;
}

TEST(KeepAwakeWinTest, HoldsTheSystemAndDisplayAwakeUntilReleased) {
  ASSERT_TRUE(holdSystemAwake(true));
  const EXECUTION_STATE held = heldFlags();
  EXPECT_TRUE(held & ES_CONTINUOUS);
  EXPECT_TRUE(held & ES_SYSTEM_REQUIRED);
  EXPECT_TRUE(held & ES_DISPLAY_REQUIRED);

  ASSERT_TRUE(holdSystemAwake(false));
  const EXECUTION_STATE released = heldFlags();
  EXPECT_FALSE(released & ES_SYSTEM_REQUIRED);
  EXPECT_FALSE(released & ES_DISPLAY_REQUIRED);
}

}  // namespace
}  // namespace tevano
