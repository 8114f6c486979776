/*
 * Sets up the Qt platform test binary: a QCoreApplication exists on the main thread for the whole
 * run, then googletest runs every test with a Watchdog listener attached. The watchdog's own
 * thread sleeps while no test runs. When a test starts, the thread waits on the condition variable
 * until that test's deadline, 30 seconds later. If the same test is still running then, it prints
 * the test's name and aborts the process.
 */
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A test stuck inside Qt or GStreamer would otherwise sit until ctest's much later timeout,
// with no word of which test it was.
class Watchdog : public testing::EmptyTestEventListener {
 public:
  static constexpr auto kBound = std::chrono::seconds(30);

  // thread_ is declared last, so the mutex, condition variable and flags that watch() uses are
  // built before the thread starts.
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard lock(mutex_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + kBound;
    running_ = true;
    changed_.notify_all();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    running_ = false;
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      // A wakeup before the deadline, after the test ended, or after a new test moved deadline_
      // just loops and waits again. Only a timeout with a test still running past its deadline
      // aborts.
      if (!running_) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && running_ &&
                 std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "watchdog: %s still running after %llds, aborting\n", name_.c_str(),
                     static_cast<long long>(kBound.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool running_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

// Qt's network and timer classes need an application object on the main thread.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName("TevanoTests");
  QCoreApplication::setApplicationName("tevano_platform_qt_tests");
  testing::InitGoogleTest(&argc, argv);
  // googletest owns appended listeners and deletes them at shutdown, where the destructor stops
  // and joins the thread.
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return RUN_ALL_TESTS();
}
