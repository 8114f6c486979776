#pragma once

#include <exception>
#include <utility>

#include "base/async/task.h"

namespace tevano {

// Awaits `task` and yields its failure, or nothing when it succeeded: never a throw at the
// awaiter, and never a failure left for the loop's unhandled log, since reading it here counts
// as handling it. The value stays in the task (copies share one result): once the failure is
// known to be none, `task.get()` reads it.
template <class T>
Task<std::exception_ptr> settle(Task<T> task) {
  try {
    co_await task;
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

}  // namespace tevano
