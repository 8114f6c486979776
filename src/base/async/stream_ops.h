#pragma once

// Stream combinators. Each returns a lazy single-subscription stream: nothing upstream is
// listened to before the result is, and cancelling the result cancels what it listens to.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/stream.h"

namespace tevano {

namespace detail {

template <class S>
struct StreamValueOf;
template <class T>
struct StreamValueOf<Stream<T>> {
  using type = T;
};

// Starts a combinator's state object and returns the output's cancel action. The state owns
// the output controller, which owns the action, so the action holds the state weakly.
template <class State, class Input, class... Args>
CancelAction launch(const Input& input, Args&&... args) {
  auto state = std::make_shared<State>(std::forward<Args>(args)...);
  state->start(input);
  return [weak = std::weak_ptr<State>(state)]() -> Task<void> {
    auto self = weak.lock();
    if (!self) return Task<void>::ready();
    return State::cancel(std::move(self));
  };
}

}  // namespace detail

// Each value becomes `transform(value)`; a throwing transform delivers its failure as an error.
template <class T, class F>
auto map(Stream<T> source, F transform)
    -> Stream<std::decay_t<std::invoke_result_t<F&, const T&>>> {
  using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
  return Stream<R>::create([source, transform](StreamController<R> out) mutable -> CancelAction {
    auto subscription = source.listen(
        [out, transform](const T& value) mutable {
          std::optional<R> result;
          try {
            result.emplace(transform(value));
          } catch (...) {
            out.addError(std::current_exception());
            return;
          }
          out.add(std::move(*result));
        },
        [out](std::exception_ptr error) { out.addError(error); }, [out] { out.close(); });
    return [subscription]() mutable { return subscription.cancel(); };
  });
}

// Each error of the source becomes one delivery of `replacement`; values pass on. `onError`,
// when given, learns of each error replaced (for the log).
template <class T>
Stream<T> replaceErrorWith(Stream<T> source, T replacement,
                           std::function<void(std::exception_ptr)> onError = {}) {
  return Stream<T>::create([source, replacement, onError](StreamController<T> out) -> CancelAction {
    auto subscription = source.listen([out](const T& value) { out.add(value); },
                                      [out, replacement, onError](std::exception_ptr error) {
                                        if (onError) onError(error);
                                        out.add(replacement);
                                      },
                                      [out] { out.close(); });
    return [subscription]() mutable { return subscription.cancel(); };
  });
}

namespace detail {

template <class S, class R, class F>
class SwitchMapState : public std::enable_shared_from_this<SwitchMapState<S, R, F>> {
 public:
  SwitchMapState(StreamController<R> out, F build)
      : out_(std::move(out)), build_(std::move(build)) {}

  void start(const Stream<S>& source) {
    auto self = this->shared_from_this();
    source_ = source.listen([self](const S& value) { self->onSource(value); },
                            [self](std::exception_ptr error) { self->forwardError(error); },
                            [self] {
                              self->sourceDone_ = true;
                              self->maybeClose();
                            });
  }

  // Completes only when everything below has let go: an inner stream whose cancellation the
  // pump started is waited for too, not just the current one.
  static Task<void> cancel(std::shared_ptr<SwitchMapState> self) {
    self->cancelled_ = true;
    self->pending_.clear();
    if (self->innerCancelling_) {
      auto cancelling = *self->innerCancelling_;
      co_await cancelling;
    }
    auto inner = self->inner_.cancel();
    co_await inner;
    auto source = self->source_.cancel();
    co_await source;
  }

 private:
  void onSource(const S& value) {
    pending_.push_back(value);
    if (!busy_) pump(this->shared_from_this()).detach();
  }

  // One source value at a time: build, cancel the previous inner and wait for that, subscribe.
  static Task<void> pump(std::shared_ptr<SwitchMapState> self) {
    self->busy_ = true;
    while (!self->pending_.empty() && !self->cancelled_) {
      S value = std::move(self->pending_.front());
      self->pending_.pop_front();
      std::optional<Stream<R>> next;
      try {
        next.emplace(self->build_(value));
      } catch (...) {
        self->forwardError(std::current_exception());  // the previous inner stays
        continue;
      }
      {
        // Kept where cancel() can wait for it as well.
        auto cancelling = self->inner_.cancel();
        self->innerCancelling_ = cancelling;
        co_await cancelling;
        self->innerCancelling_.reset();
      }
      if (self->cancelled_) break;
      self->innerActive_ = true;
      auto generation = ++self->generation_;
      self->inner_ = next->listen([self](const R& result) { self->forwardValue(result); },
                                  [self](std::exception_ptr error) { self->forwardError(error); },
                                  [self, generation] {
                                    if (self->generation_ != generation) return;
                                    self->innerActive_ = false;
                                    self->maybeClose();
                                  });
    }
    self->busy_ = false;
    self->maybeClose();
  }

  void forwardValue(const R& value) {
    if (!closed_) out_.add(value);
  }
  void forwardError(std::exception_ptr error) {
    if (!closed_) out_.addError(error);
  }
  void maybeClose() {
    if (closed_ || cancelled_ || busy_ || !sourceDone_ || innerActive_ || !pending_.empty()) return;
    closed_ = true;
    out_.close();
  }

  StreamController<R> out_;
  F build_;
  StreamSubscription source_;
  StreamSubscription inner_;
  std::optional<Task<void>> innerCancelling_;
  std::deque<S> pending_;
  std::size_t generation_ = 0;
  bool busy_ = false;
  bool sourceDone_ = false;
  bool innerActive_ = false;
  bool cancelled_ = false;
  bool closed_ = false;
};

}  // namespace detail

// For each source value, `build(value)` makes an inner stream whose values and errors are
// forwarded. Before the next inner stream is listened to, the previous one is cancelled and
// that cancellation awaited; source values arriving meanwhile wait their turn. A throwing
// build is forwarded as an error and leaves the previous inner stream listened to. Source
// errors are forwarded without touching the inner stream. Ends when the source and the current
// inner stream have both ended.
template <class S, class F>
auto switchMap(Stream<S> source, F build) -> Stream<
    typename detail::StreamValueOf<std::decay_t<std::invoke_result_t<F&, const S&>>>::type> {
  using R = typename detail::StreamValueOf<std::decay_t<std::invoke_result_t<F&, const S&>>>::type;
  using State = detail::SwitchMapState<S, R, F>;
  return Stream<R>::create([source, build](StreamController<R> out) -> CancelAction {
    return detail::launch<State>(source, std::move(out), build);
  });
}

namespace detail {

template <class T, class R, class F>
class CombineLatestState : public std::enable_shared_from_this<CombineLatestState<T, R, F>> {
 public:
  CombineLatestState(StreamController<R> out, F combine, std::size_t count)
      : out_(std::move(out)), combine_(std::move(combine)), latest_(count) {}

  void start(const std::vector<Stream<T>>& inputs) {
    auto self = this->shared_from_this();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      subscriptions_.push_back(
          inputs[i].listen([self, i](const T& value) { self->onValue(i, value); },
                           [self](std::exception_ptr error) { self->out_.addError(error); },
                           [self] {
                             if (++self->ended_ == self->latest_.size()) self->out_.close();
                           }));
    }
  }

  static Task<void> cancel(std::shared_ptr<CombineLatestState> self) {
    auto subscriptions = self->subscriptions_;
    for (auto& subscription : subscriptions) {
      auto cancelling = subscription.cancel();
      co_await cancelling;
    }
  }

 private:
  void onValue(std::size_t index, const T& value) {
    if (!latest_[index]) ++withValue_;
    latest_[index] = value;
    if (withValue_ < latest_.size()) return;
    std::vector<T> values;
    values.reserve(latest_.size());
    for (const auto& latest : latest_) values.push_back(*latest);
    std::optional<R> combined;
    try {
      combined.emplace(combine_(values));
    } catch (...) {
      out_.addError(std::current_exception());
      return;
    }
    out_.add(std::move(*combined));
  }

  StreamController<R> out_;
  F combine_;
  std::vector<std::optional<T>> latest_;
  std::vector<StreamSubscription> subscriptions_;
  std::size_t withValue_ = 0;
  std::size_t ended_ = 0;
};

}  // namespace detail

// Listens to every input in order. Once each has delivered a value, delivers
// `combine(latest values in input order)`, and again after every later value. Forwards every
// input's error; a throwing combine delivers an error. Ends when all inputs have ended; with no
// inputs it ends at once without a value.
template <class T, class F>
auto combineLatest(std::vector<Stream<T>> inputs, F combine)
    -> Stream<std::decay_t<std::invoke_result_t<F&, const std::vector<T>&>>> {
  using R = std::decay_t<std::invoke_result_t<F&, const std::vector<T>&>>;
  using State = detail::CombineLatestState<T, R, F>;
  return Stream<R>::create([inputs, combine](StreamController<R> out) -> CancelAction {
    if (inputs.empty()) {
      out.close();
      return nullptr;
    }
    return detail::launch<State>(inputs, out, combine, inputs.size());
  });
}

// The list of the latest value of every input (combine-latest without a combine step).
template <class T>
Stream<std::vector<T>> combineLatest(std::vector<Stream<T>> inputs) {
  return combineLatest(std::move(inputs), [](const std::vector<T>& values) { return values; });
}

namespace detail {

template <class T, class R, class F>
class AsyncMapState : public std::enable_shared_from_this<AsyncMapState<T, R, F>> {
 public:
  AsyncMapState(StreamController<R> out, F transform)
      : out_(std::move(out)), transform_(std::move(transform)) {}

  void start(const Stream<T>& source) {
    auto self = this->shared_from_this();
    source_ = source.listen(
        [self](const T& value) { self->enqueue(Event(std::in_place_index<0>, value)); },
        [self](std::exception_ptr error) { self->enqueue(Event(std::in_place_index<1>, error)); },
        [self] {
          self->sourceDone_ = true;
          self->maybeClose();
        });
  }

  static Task<void> cancel(std::shared_ptr<AsyncMapState> self) {
    self->cancelled_ = true;
    self->pending_.clear();
    co_await self->source_.cancel();
  }

 private:
  // Errors queue behind the values before them, so the output keeps the source's order.
  using Event = std::variant<T, std::exception_ptr>;

  void enqueue(Event event) {
    if (cancelled_) return;
    pending_.push_back(std::move(event));
    if (!busy_) pump(this->shared_from_this()).detach();
  }

  static Task<void> pump(std::shared_ptr<AsyncMapState> self) {
    self->busy_ = true;
    while (!self->pending_.empty() && !self->cancelled_) {
      Event event = std::move(self->pending_.front());
      self->pending_.pop_front();
      if (auto* error = std::get_if<1>(&event)) {
        self->out_.addError(*error);
        continue;
      }
      std::optional<R> result;
      std::exception_ptr failure;
      try {
        auto running = self->transform_(std::get<0>(event));
        result.emplace(co_await running);
      } catch (...) {
        failure = std::current_exception();
      }
      if (self->cancelled_) break;
      if (failure) {
        self->out_.addError(failure);
      } else {
        self->out_.add(std::move(*result));
      }
    }
    self->busy_ = false;
    self->maybeClose();
  }

  void maybeClose() {
    if (closed_ || cancelled_ || busy_ || !sourceDone_ || !pending_.empty()) return;
    closed_ = true;
    out_.close();
  }

  StreamController<R> out_;
  F transform_;
  StreamSubscription source_;
  std::deque<Event> pending_;
  bool busy_ = false;
  bool sourceDone_ = false;
  bool cancelled_ = false;
  bool closed_ = false;
};

}  // namespace detail

// In-order asynchronous map: each value's `transform(value)` task finishes before the next
// value's starts; results and the source's errors keep the source order; a failing task
// delivers an error.
template <class T, class F>
auto asyncMap(Stream<T> source, F transform)
    -> Stream<typename std::decay_t<std::invoke_result_t<F&, const T&>>::value_type> {
  using R = typename std::decay_t<std::invoke_result_t<F&, const T&>>::value_type;
  using State = detail::AsyncMapState<T, R, F>;
  return Stream<R>::create([source, transform](StreamController<R> out) -> CancelAction {
    return detail::launch<State>(source, std::move(out), transform);
  });
}

// What the wait for a stream's first matching event came to.
template <class T>
struct FirstMatch {
  std::optional<T> value;      // the event accepted
  std::exception_ptr failure;  // the stream's first error before the outcome was read
  bool timedOut = false;       // the time-out passed before anything else ended the wait
};

// The wait for the first event of `source` that `accept` takes, for when the events must be
// listened to before the wait itself may begin (a play call in between that could miss a quick
// event). Listens at once; within() then awaits the first accepted event, the stream's first
// error or the time-out, whichever comes first. `signal` is the wait's end: others may complete
// it to end the wait early (a newer play, a dispose), and it is completed here when the wait
// ends. An end of the stream does not end the wait: its time-out or its signal does.
//
// `accept` runs only while the wait has not ended, and may keep what it learns of each event.
// An error that comes after the wait ended but before its outcome was read still counts, so a
// failure that overtakes a match is never lost. Destroying the object stops the listening.
template <class T>
class FirstMatching {
 public:
  FirstMatching(Stream<T> source, std::function<bool(const T&)> accept, Completer<void> signal = {})
      : state_(std::make_shared<State>(std::move(accept), std::move(signal))) {
    auto state = state_;
    state_->subscription = source.listen(
        [state](const T& value) {
          if (state->signal.isCompleted() || !state->accept(value)) return;
          state->outcome.value = value;
          if (!state->signal.isCompleted()) state->signal.complete();
        },
        [state](std::exception_ptr failure) {
          if (!state->outcome.failure) state->outcome.failure = std::move(failure);
          if (!state->signal.isCompleted()) state->signal.complete();
        });
  }
  FirstMatching(const FirstMatching&) = delete;
  FirstMatching& operator=(const FirstMatching&) = delete;
  ~FirstMatching() {
    if (state_->subscription.isActive()) state_->subscription.cancel().detach();
  }

  // Awaits the wait's end for at most `timeout` from now; the listening goes on until cancel().
  Task<FirstMatch<T>> within(Duration timeout) { return await(state_, timeout); }

  // Stops the listening; completes when the stream has let go.
  Task<void> cancel() { return state_->subscription.cancel(); }

 private:
  struct State {
    State(std::function<bool(const T&)> accept, Completer<void> signal)
        : accept(std::move(accept)), signal(std::move(signal)) {}
    std::function<bool(const T&)> accept;
    Completer<void> signal;
    FirstMatch<T> outcome;
    StreamSubscription subscription;
  };

  static Task<FirstMatch<T>> await(std::shared_ptr<State> state, Duration timeout) {
    Completer<void> signal = state->signal;
    std::weak_ptr<State> weak = state;
    Timer limit = Timer::start(timeout, [weak] {
      auto alive = weak.lock();
      if (!alive || alive->signal.isCompleted()) return;
      alive->outcome.timedOut = true;
      alive->signal.complete();
    });
    auto ended = signal.task();
    co_await ended;
    limit.cancel();
    co_return state->outcome;
  }

  std::shared_ptr<State> state_;
};

// The first event of `source` that `accept` takes, awaited for at most `timeout` (see
// FirstMatching); the listening stops once the wait has ended.
template <class T>
Task<FirstMatch<T>> firstMatching(Stream<T> source, std::function<bool(const T&)> accept,
                                  Duration timeout, Completer<void> signal = {}) {
  FirstMatching<T> waiting(std::move(source), std::move(accept), std::move(signal));
  auto ended = waiting.within(timeout);
  FirstMatch<T> outcome = co_await ended;
  co_return outcome;
}

}  // namespace tevano
