/*
 * Tests ChangeNotifier. addListener returns an id that removeListener takes, notifyListeners calls
 * the listeners in the order they were added, and dispose ends all further notification. The tests
 * also cover listeners that add, remove or dispose during a round, and a throwing listener, which
 * is logged to the TestLoop's unhandledFailures without stopping the round.
 */
#include "base/change_notifier.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_loop.h"

namespace tevano {
namespace {

TEST(ChangeNotifierTest, TellsListenersInOrderUntilRemovedOrDisposed) {
  TestLoop loop;
  ChangeNotifier notifier;
  std::vector<std::string> told;
  auto first = notifier.addListener([&] { told.push_back("first"); });
  notifier.addListener([&] { told.push_back("second"); });
  notifier.notifyListeners();
  // Removing the first listener leaves only "second" for the next round.
  notifier.removeListener(first);
  notifier.removeListener(12345);  // unknown: ignored
  notifier.notifyListeners();
  EXPECT_EQ(told, (std::vector<std::string>{"first", "second", "second"}));

  notifier.dispose();
  notifier.notifyListeners();
  // After dispose, addListener returns 0 and registers nothing, so the later notify adds no
  // entries.
  EXPECT_EQ(notifier.addListener([&] { told.push_back("late"); }), 0u);
  notifier.notifyListeners();
  EXPECT_EQ(told.size(), 3u);
  EXPECT_TRUE(notifier.isDisposed());
}

TEST(ChangeNotifierTest, ListenersMayChangeTheListWhileBeingTold) {
  TestLoop loop;
  ChangeNotifier notifier;
  std::vector<std::string> told;
  // second is captured by reference and set after the first listener is added, so the first
  // listener sees the real id when the round runs.
  ChangeNotifier::ListenerId second = 0;
  notifier.addListener([&] {
    told.push_back("first");
    notifier.removeListener(second);                         // not told this time
    notifier.addListener([&] { told.push_back("added"); });  // told from the next time on
  });
  second = notifier.addListener([&] { told.push_back("second"); });
  // Only "first" is told: second was removed during the round, and the listener added during the
  // round waits for the next one.
  notifier.notifyListeners();
  EXPECT_EQ(told, (std::vector<std::string>{"first"}));

  // A listener that disposes the notifier stops the round.
  ChangeNotifier other;
  int after = 0;
  other.addListener([&] { other.dispose(); });
  other.addListener([&] { ++after; });
  // The first listener disposes other, so the second is never called and after stays 0.
  other.notifyListeners();
  EXPECT_EQ(after, 0);
}

TEST(ChangeNotifierTest, AThrowingListenerIsReportedAndTheOthersAreStillTold) {
  TestLoop loop;
  ChangeNotifier notifier;
  int told = 0;
  notifier.addListener([] { throw std::runtime_error("listener broke"); });
  notifier.addListener([&] { ++told; });
  notifier.notifyListeners();
  EXPECT_EQ(told, 1);
  ASSERT_EQ(loop.unhandledFailures().size(), 1u);
  // The logged entry only has to contain the exception's message, so find is used instead of
  // equality.
  EXPECT_NE(loop.unhandledFailures()[0].find("listener broke"), std::string::npos);
}

}  // namespace
}  // namespace tevano
