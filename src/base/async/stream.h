#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/task.h"

namespace tevano {

template <class T>
class Stream;
template <class T>
class StreamController;

// What a stream's producer does when its listener goes: may itself be asynchronous.
using CancelAction = std::function<Task<void>()>;

namespace detail {

class SubscriptionBase {
 public:
  virtual ~SubscriptionBase() = default;
  virtual Task<void> cancel() = 0;
  virtual bool isActive() const = 0;
};

}  // namespace detail

// A listener's handle on a stream. It does not own the subscription: the stream's producer
// does, until the subscription is cancelled or the stream ends. Copies refer to one subscription.
class StreamSubscription {
 public:
  StreamSubscription() = default;
  explicit StreamSubscription(std::weak_ptr<detail::SubscriptionBase> subscription)
      : subscription_(std::move(subscription)) {}

  // Stops deliveries at once (queued events included) and completes when the producer has let
  // go. Cancelling an ended or cancelled subscription completes at once.
  Task<void> cancel() {
    auto subscription = subscription_.lock();
    subscription_.reset();
    if (!subscription) return Task<void>::ready();
    return subscription->cancel();
  }

  bool isActive() const {
    auto subscription = subscription_.lock();
    return subscription && subscription->isActive();
  }

 private:
  std::weak_ptr<detail::SubscriptionBase> subscription_;
};

namespace detail {

struct DoneEvent {};

template <class T>
using StreamEvent = std::variant<T, std::exception_ptr, DoneEvent>;

template <class T>
struct StreamHandlers {
  std::function<void(const T&)> onData;
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onDone;
};

template <class T>
class StreamState;

// One listener: its handlers and the events not yet delivered. Events are delivered one per
// microtask, so deliveries of different streams interleave in the order they were added.
template <class T>
class Subscriber final : public SubscriptionBase,
                         public std::enable_shared_from_this<Subscriber<T>> {
 public:
  Subscriber(std::weak_ptr<StreamState<T>> stream, StreamHandlers<T> handlers)
      : stream_(std::move(stream)),
        handlers_(std::make_shared<StreamHandlers<T>>(std::move(handlers))) {}

  void push(StreamEvent<T> event) {
    if (!active_) return;
    queue_.push_back(std::move(event));
    scheduleDelivery();
  }

  Task<void> cancel() override {
    if (!active_) return Task<void>::ready();
    active_ = false;
    queue_.clear();
    handlers_.reset();
    auto stream = stream_.lock();
    if (!stream) return Task<void>::ready();
    return stream->removeSubscriber(this);
  }

  bool isActive() const override { return active_; }

 private:
  void scheduleDelivery() {
    if (deliveryScheduled_ || queue_.empty()) return;
    deliveryScheduled_ = true;
    Scheduler::current().postMicrotask([self = this->shared_from_this()] { self->deliverNext(); });
  }

  void deliverNext() {
    deliveryScheduled_ = false;
    if (!active_ || queue_.empty()) return;
    auto event = std::move(queue_.front());
    queue_.pop_front();
    // A handler may cancel its own subscription; its captures stay alive until it returns.
    auto handlers = handlers_;
    auto* scheduler = Scheduler::currentOrNull();
    try {
      if (auto* value = std::get_if<0>(&event)) {
        if (handlers->onData) handlers->onData(*value);
      } else if (auto* error = std::get_if<1>(&event)) {
        if (handlers->onError) {
          handlers->onError(*error);
        } else if (scheduler) {
          scheduler->reportUnhandled(*error);
        }
      } else {
        active_ = false;
        queue_.clear();
        handlers_.reset();
        if (handlers->onDone) handlers->onDone();
        if (auto stream = stream_.lock()) stream->removeSubscriber(this).detach();
        return;
      }
    } catch (...) {
      if (scheduler) scheduler->reportUnhandled(std::current_exception());
    }
    scheduleDelivery();
  }

  std::weak_ptr<StreamState<T>> stream_;
  std::shared_ptr<StreamHandlers<T>> handlers_;
  std::deque<StreamEvent<T>> queue_;
  bool active_ = true;
  bool deliveryScheduled_ = false;
};

template <class T>
class StreamState : public std::enable_shared_from_this<StreamState<T>> {
 public:
  using ListenFunction = std::function<CancelAction(StreamController<T>)>;

  explicit StreamState(bool broadcast) : broadcast_(broadcast) {}

  bool broadcast() const { return broadcast_; }
  bool closed() const { return closed_; }
  bool hasListener() const { return !subscribers_.empty(); }

  void setOnListen(std::function<void()> onListen) { onListen_ = std::move(onListen); }
  void setOnCancel(CancelAction onCancel) { onCancel_ = std::move(onCancel); }
  void setListenFunction(ListenFunction listen) { listenFunction_ = std::move(listen); }

  void dispatch(StreamEvent<T> event) {
    if (closed_) throw std::logic_error("cannot add to a closed stream");
    if (std::holds_alternative<DoneEvent>(event)) closed_ = true;
    if (!broadcast_ && !listened_) {
      buffer_.push_back(
          std::move(event));  // a single-subscription stream keeps events for its listener
      return;
    }
    auto subscribers = subscribers_;
    for (auto& subscriber : subscribers) subscriber->push(event);
  }

  StreamSubscription listen(StreamHandlers<T> handlers) {
    if (!broadcast_ && listened_) throw std::logic_error("stream has already been listened to");
    auto self = this->shared_from_this();
    auto subscriber = std::make_shared<Subscriber<T>>(self, std::move(handlers));
    subscribers_.push_back(subscriber);
    StreamSubscription handle{std::weak_ptr<SubscriptionBase>(subscriber)};
    if (!broadcast_) {
      listened_ = true;
      for (auto& event : buffer_) subscriber->push(std::move(event));
      buffer_.clear();
    } else if (closed_) {
      subscriber->push(DoneEvent{});
    }
    if (subscribers_.size() == 1 && !(broadcast_ && closed_)) {
      try {
        if (onListen_) {
          if (broadcast_) {
            onListen_();
          } else {
            std::exchange(onListen_, nullptr)();
          }
        }
        if (listenFunction_) {
          auto listen = broadcast_ ? listenFunction_ : std::exchange(listenFunction_, nullptr);
          onCancel_ = listen(StreamController<T>(self));
        }
      } catch (...) {
        if (!closed_) dispatch(StreamEvent<T>(std::in_place_index<1>, std::current_exception()));
      }
    }
    return handle;
  }

  Task<void> removeSubscriber(Subscriber<T>* subscriber) {
    auto self = this->shared_from_this();
    std::erase_if(subscribers_, [subscriber](const auto& s) { return s.get() == subscriber; });
    if (!subscribers_.empty()) return Task<void>::ready();
    CancelAction onCancel = broadcast_ ? onCancel_ : std::exchange(onCancel_, nullptr);
    if (!onCancel) return Task<void>::ready();
    try {
      return onCancel();
    } catch (...) {
      return Task<void>::failure(std::current_exception());
    }
  }

 private:
  bool broadcast_;
  bool listened_ = false;
  bool closed_ = false;
  std::vector<std::shared_ptr<Subscriber<T>>> subscribers_;
  std::deque<StreamEvent<T>> buffer_;
  std::function<void()> onListen_;
  CancelAction onCancel_;
  ListenFunction listenFunction_;
};

}  // namespace detail

// A push stream of values, errors and one done. Deliveries are asynchronous (microtasks).
// Single-subscription unless made broadcast; a single-subscription stream keeps what was added
// before it was listened to.
template <class T>
class Stream {
 public:
  using value_type = T;

  Stream() = default;

  StreamSubscription listen(std::function<void(const T&)> onData,
                            std::function<void(std::exception_ptr)> onError = {},
                            std::function<void()> onDone = {}) const {
    if (!handle_) throw std::logic_error("listening to an empty stream");
    auto state = handle_->strong ? handle_->strong : handle_->weak.lock();
    if (!state) throw std::logic_error("stream has already been listened to");
    auto subscription = state->listen({std::move(onData), std::move(onError), std::move(onDone)});
    // Once listened, a single-subscription stream belongs to its producer alone, so a handle
    // kept by the listener cannot hold the chain of subscriptions in a cycle.
    if (!state->broadcast()) handle_->strong.reset();
    return subscription;
  }

  bool valid() const { return handle_ != nullptr; }
  bool isBroadcast() const { return handle_ && handle_->broadcast; }

  // A lazy single-subscription stream: `onListen` runs when it is listened to, gets the
  // controller to feed, and returns what to do on cancel.
  static Stream create(std::function<CancelAction(StreamController<T>)> onListen) {
    auto state = std::make_shared<detail::StreamState<T>>(false);
    state->setListenFunction(std::move(onListen));
    return Stream(std::move(state));
  }

  static Stream fromValues(std::vector<T> values) {
    StreamController<T> controller;
    for (auto& value : values) controller.add(std::move(value));
    controller.close();
    return controller.stream();
  }
  static Stream value(T value) {
    StreamController<T> controller;
    controller.add(std::move(value));
    controller.close();
    return controller.stream();
  }
  static Stream error(std::exception_ptr failure) {
    StreamController<T> controller;
    controller.addError(std::move(failure));
    controller.close();
    return controller.stream();
  }
  static Stream empty() { return fromValues({}); }

 private:
  friend class StreamController<T>;
  struct Handle {
    std::shared_ptr<detail::StreamState<T>> strong;
    std::weak_ptr<detail::StreamState<T>> weak;
    bool broadcast;
  };
  explicit Stream(std::shared_ptr<detail::StreamState<T>> state)
      : handle_(std::make_shared<Handle>(Handle{state, state, state->broadcast()})) {}
  std::shared_ptr<Handle> handle_;
};

// The producer's side of a stream. Copies share one stream.
template <class T>
class StreamController {
 public:
  StreamController() : state_(std::make_shared<detail::StreamState<T>>(false)) {}
  static StreamController broadcast() {
    return StreamController(std::make_shared<detail::StreamState<T>>(true));
  }

  Stream<T> stream() const { return Stream<T>(state_); }

  void add(T value) const {
    state_->dispatch(detail::StreamEvent<T>(std::in_place_index<0>, std::move(value)));
  }
  void addError(std::exception_ptr failure) const {
    state_->dispatch(detail::StreamEvent<T>(std::in_place_index<1>, std::move(failure)));
  }
  void close() const { state_->dispatch(detail::DoneEvent{}); }

  bool hasListener() const { return state_->hasListener(); }
  bool isClosed() const { return state_->closed(); }

  // Must not capture this controller: a controller that owns its own callbacks never frees.
  void setOnListen(std::function<void()> onListen) const {
    state_->setOnListen(std::move(onListen));
  }
  void setOnCancel(CancelAction onCancel) const { state_->setOnCancel(std::move(onCancel)); }

 private:
  friend class detail::StreamState<T>;
  explicit StreamController(std::shared_ptr<detail::StreamState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::StreamState<T>> state_;
};

}  // namespace tevano
