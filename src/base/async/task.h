#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/scheduler.h"

namespace tevano {

// Awaiting an operation whose producer went away without completing it (for example a
// Completer dropped unfinished, or a loop torn down under it).
class BrokenPromise : public std::logic_error {
 public:
  BrokenPromise() : std::logic_error("the operation was abandoned before it completed") {}
};

template <class T = void>
class Task;
template <class T = void>
class Completer;

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Resumes a suspended coroutine from the loop's microtask queue. If the loop drops the
// microtask, the coroutine frame is destroyed instead of leaking.
void scheduleResume(std::coroutine_handle<> handle);

// The shared state behind a Task or a Completer: the result, and the coroutines waiting for it.
// A suspended coroutine is owned by the state it waits on.
template <class T>
class TaskState {
 public:
  TaskState() = default;
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;

  ~TaskState() {
    for (auto handle : waiters_) handle.destroy();
    if (failure_ && !observed_) {
      if (auto* scheduler = Scheduler::currentOrNull()) scheduler->reportUnhandled(failure_);
    }
  }

  bool done() const { return value_.has_value() || failure_ != nullptr; }
  bool failed() const { return failure_ != nullptr; }
  bool abandoned() const { return abandoned_; }

  template <class U>
  void setValue(U&& value) {
    if (done()) throw std::logic_error("the operation has already completed");
    value_.emplace(std::forward<U>(value));
    wakeWaiters();
  }

  void setFailure(std::exception_ptr failure) {
    if (done()) throw std::logic_error("the operation has already completed");
    failure_ = std::move(failure);
    wakeWaiters();
  }

  // The producer is gone without a result: waiting coroutines can never resume.
  void abandon() {
    if (done() || abandoned_) return;
    abandoned_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto handle : waiters) handle.destroy();
  }

  void addWaiter(std::coroutine_handle<> handle) {
    if (done()) {
      scheduleResume(handle);
    } else {
      waiters_.push_back(handle);
    }
  }

  // The result for an awaiter or a reader; rethrows the failure.
  T result() {
    observed_ = true;
    if (failure_) std::rethrow_exception(failure_);
    if (!value_) {
      if (abandoned_) throw BrokenPromise();
      throw std::logic_error("the operation has not completed");
    }
    if constexpr (std::is_void_v<T>) {
      return;
    } else if constexpr (std::is_copy_constructible_v<T>) {
      return *value_;
    } else {
      return std::move(*value_);
    }
  }

  void markObserved() { observed_ = true; }

 private:
  void wakeWaiters() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto handle : waiters) scheduleResume(handle);
  }

  std::optional<Stored<T>> value_;
  std::exception_ptr failure_;
  std::vector<std::coroutine_handle<>> waiters_;
  bool abandoned_ = false;
  bool observed_ = false;
};

template <class T>
struct TaskAwaiter {
  std::shared_ptr<TaskState<T>> state;

  // An abandoned operation resumes at once with BrokenPromise instead of hanging.
  bool await_ready() const noexcept { return state->abandoned() && !state->done(); }
  void await_suspend(std::coroutine_handle<> handle) { state->addWaiter(handle); }
  T await_resume() { return state->result(); }
};

template <class T>
struct TaskPromiseBase {
  std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();

  TaskPromiseBase() = default;
  TaskPromiseBase(const TaskPromiseBase&) = delete;
  TaskPromiseBase& operator=(const TaskPromiseBase&) = delete;
  // A frame destroyed before it finished (its awaited operation was abandoned).
  ~TaskPromiseBase() { state->abandon(); }

  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { state->setFailure(std::current_exception()); }
};

template <class T>
struct TaskPromise : TaskPromiseBase<T> {
  Task<T> get_return_object();
  template <class U = T>
  void return_value(U&& value) {
    this->state->setValue(std::forward<U>(value));
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
  Task<void> get_return_object();
  void return_void() { state->setValue(std::monostate{}); }
};

}  // namespace detail

// An asynchronous operation as a coroutine. It starts at once and runs synchronously until its
// first suspension; `co_await task` yields its value or rethrows its failure, resuming from the
// loop's microtask queue (never inline in the code that completed it). Copies share one result.
// A failure that nobody ever reads is reported to the loop's unhandled-failure log.
//
// Lambdas that are coroutines must not capture: captures live in the closure, which is gone
// once the lambda has returned its task. Pass what the coroutine needs as parameters.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  Task() = default;

  static Task ready() requires std::is_void_v<T> {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->setValue(std::monostate{});
    return Task(std::move(state));
  }
  template <class U>
  static Task ready(U&& value) requires(!std::is_void_v<T>) {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->setValue(std::forward<U>(value));
    return Task(std::move(state));
  }
  static Task failure(std::exception_ptr error) {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->setFailure(std::move(error));
    return Task(std::move(state));
  }

  bool valid() const { return state_ != nullptr; }
  bool done() const { return state_ && state_->done(); }
  bool failed() const { return state_ && state_->failed(); }

  // The result of a finished task (tests and synchronous callers); rethrows its failure.
  T get() const {
    if (!state_) throw std::logic_error("empty task");
    return state_->result();
  }

  // Fire and forget: a failure that escapes goes to the loop's unhandled-failure log.
  void detach() { state_.reset(); }

  detail::TaskAwaiter<T> operator co_await() const {
    if (!state_) throw std::logic_error("awaiting an empty task");
    return detail::TaskAwaiter<T>{state_};
  }

 private:
  friend struct detail::TaskPromise<T>;
  friend class Completer<T>;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(this->state);
}

inline Task<void> TaskPromise<void>::get_return_object() {
  return Task<void>(state);
}

}  // namespace detail

// Completes a task from a callback (a network reply, a player event). Copies share one task.
// When the last copy goes without completing, waiters get BrokenPromise semantics: their
// frames are destroyed rather than leaked. So a coroutine should not hold the Completer of the
// task it is waiting for: hand it to the callback and keep only the task.
template <class T>
class Completer {
 public:
  Completer() : core_(std::make_shared<Core>()) {}

  Task<T> task() const { return Task<T>(core_->state); }
  bool isCompleted() const { return core_->state->done(); }

  void complete() const requires std::is_void_v<T> { core_->state->setValue(std::monostate{}); }
  template <class U>
  void complete(U&& value) const requires(!std::is_void_v<T>) {
    core_->state->setValue(std::forward<U>(value));
  }
  void completeError(std::exception_ptr error) const { core_->state->setFailure(std::move(error)); }

 private:
  struct Core {
    std::shared_ptr<detail::TaskState<T>> state = std::make_shared<detail::TaskState<T>>();
    ~Core() { state->abandon(); }
  };
  std::shared_ptr<Core> core_;
};

// Completes after `delay` on the current loop.
Task<void> delay(Duration delay);

}  // namespace tevano
