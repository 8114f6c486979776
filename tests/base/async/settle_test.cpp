/*
 * Checks settle, which waits for a task and yields a null exception_ptr on success or the task's
 * failure, leaving a successful value in the task to be read. The second test also shows that a
 * settled failure counts as handled even when the settle task is detached and never read.
 */
#include "base/async/settle.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/test_loop.h"

namespace tevano {
namespace {

// Rethrows the failure to read its message; it expects a non-null pointer holding a
// std::exception.
std::string whatOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(Settle, YieldsNothingForASuccessAndLeavesTheValueInTheTask) {
  TestLoop loop;
  Completer<std::string> done;
  Task<std::string> task = done.task();
  auto settled = settle(task);
  loop.runUntilIdle();
  // Still pending: settle finishes only after the underlying task does.
  EXPECT_FALSE(settled.done());
  done.complete(std::string("link"));
  loop.runUntilIdle();
  ASSERT_TRUE(settled.done());
  EXPECT_EQ(settled.get(), nullptr);
  EXPECT_EQ(task.get(), "link");
}

TEST(Settle, YieldsTheFailureWhichIsNeverReportedUnhandled) {
  TestLoop loop;
  {
    Completer<void> done;
    auto settled = settle(done.task());
    done.completeError(std::make_exception_ptr(std::runtime_error("refused")));
    loop.runUntilIdle();
    ASSERT_TRUE(settled.done());
    EXPECT_EQ(whatOf(settled.get()), "refused");
  }
  // Nobody waits for this one: settled and dropped, its failure is still read.
  {
    Completer<int> done;
    // Detached, so nothing awaits the result; the loop must still not count the failure as
    // unhandled.
    settle(done.task()).detach();
    done.completeError(std::make_exception_ptr(std::runtime_error("late")));
    loop.runUntilIdle();
  }
  EXPECT_TRUE(loop.unhandledFailures().empty());
}

}  // namespace
}  // namespace tevano
