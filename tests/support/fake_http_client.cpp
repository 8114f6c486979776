/*
 * Answers POSTs from per-URL scripts and records every request. Each request gets an Exchange that
 * holds its completer and two timers, and State::inFlight owns it until it settles. The answer,
 * given at once or by the answer timer, completes the task with the scripted response or failure.
 * The deadline timer, started only for a positive timeout, fails the task with HttpTimeoutError.
 * Both callbacks hold the state and the exchange weakly. Whichever runs first settles the
 * exchange, which cancels both timers and removes it from inFlight, so the other does nothing.
 */
#include "support/fake_http_client.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <utility>

#include "base/async/scheduler.h"

namespace tevano::testing {

namespace {

// A request in flight: its completer and its two timers.
struct Exchange {
  // Completed once, by whichever of the answer and the deadline comes first.
  Completer<HttpResponse> done;
  Timer answer;
  Timer deadline;
};

// The four-iterator std::equal makes strings of different lengths unequal. The cast to unsigned
// char keeps std::tolower defined for bytes above 127.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

struct FakeHttpClient::State {
  // Replies per URL, oldest first; post pops one only while more than one remains.
  std::map<std::string, std::deque<FakeHttpReply>> scripts;
  std::vector<HttpRequest> requests;
  // Owns every exchange in flight; the timers hold them weakly.
  std::vector<std::shared_ptr<Exchange>> inFlight;
  // Counted only when the deadline fires while the answer timer is still running; a noAnswer reply
  // has no such timer, so it never counts.
  int lateReplies = 0;

  // Cancelling both timers here keeps the losing callback from firing.
  void settle(const std::shared_ptr<Exchange>& exchange) {
    exchange->answer.cancel();
    exchange->deadline.cancel();
    std::erase(inFlight, exchange);
  }
};

FakeHttpReply FakeHttpReply::json(int status, const Json& body) {
  return text(status, "application/json; charset=utf-8", body.dump());
}

FakeHttpReply FakeHttpReply::text(int status, std::string contentType, std::string body) {
  FakeHttpReply reply;
  reply.response.status = status;
  // An empty type adds no header at all, not an empty one.
  if (!contentType.empty()) reply.response.headers.emplace_back("Content-Type", contentType);
  reply.response.body = std::move(body);
  return reply;
}

FakeHttpReply FakeHttpReply::fail(std::exception_ptr failure) {
  FakeHttpReply reply;
  reply.failure = std::move(failure);
  return reply;
}

FakeHttpReply FakeHttpReply::refused() {
  return fail(std::make_exception_ptr(HttpTransportError("connection refused")));
}

FakeHttpReply FakeHttpReply::noAnswer() {
  FakeHttpReply reply;
  reply.never = true;
  return reply;
}

// Copies the whole reply, so the same base reply can be scripted with different delays.
FakeHttpReply FakeHttpReply::delayedBy(Duration delay) const {
  FakeHttpReply reply = *this;
  reply.after = delay;
  return reply;
}

FakeHttpClient::FakeHttpClient() : state_(std::make_shared<State>()) {}

void FakeHttpClient::script(const std::string& url, FakeHttpReply reply) {
  state_->scripts[url].push_back(std::move(reply));
}

Task<HttpResponse> FakeHttpClient::post(HttpRequest request) {
  // Recorded before the script is consulted, so refused requests appear in requests() too.
  state_->requests.push_back(request);

  FakeHttpReply reply = FakeHttpReply::refused();
  auto script = state_->scripts.find(request.url);
  if (script != state_->scripts.end() && !script->second.empty()) {
    reply = script->second.front();
    // With replies A then B scripted, the posts get A, B, B, B: the last reply stays and keeps
    // answering.
    if (script->second.size() > 1) script->second.pop_front();
  }

  auto exchange = std::make_shared<Exchange>();
  auto task = exchange->done.task();
  state_->inFlight.push_back(exchange);
  std::weak_ptr<State> weakState = state_;
  std::weak_ptr<Exchange> weakExchange = exchange;

  // Takes the reply by value, since the script entry it came from may be popped or replaced before
  // the timer fires.
  auto deliver = [weakState, weakExchange, reply] {
    auto state = weakState.lock();
    auto live = weakExchange.lock();
    if (!state || !live) return;
    auto done = live->done;
    state->settle(live);
    if (reply.failure) {
      done.completeError(reply.failure);
    } else {
      done.complete(reply.response);
    }
  };

  // A zero or negative timeout starts no deadline, so a noAnswer reply then leaves the task
  // pending for good.
  if (request.timeout > Duration::zero()) {
    exchange->deadline = Timer::start(request.timeout, [weakState, weakExchange] {
      auto state = weakState.lock();
      auto live = weakExchange.lock();
      if (!state || !live) return;
      auto done = live->done;
      // A reply still to come is dropped.
      if (live->answer.isActive()) ++state->lateReplies;
      state->settle(live);
      done.completeError(
          std::make_exception_ptr(HttpTimeoutError("no reply within the time limit")));
    });
  }

  if (!reply.never) {
    // With no delay the task is already complete when post returns, and the deadline started above
    // has just been cancelled by settle.
    if (reply.after <= Duration::zero()) {
      deliver();
    } else {
      exchange->answer = Timer::start(reply.after, deliver);
    }
  }
  return task;
}

const std::vector<HttpRequest>& FakeHttpClient::requests() const {
  return state_->requests;
}

// Includes requests scripted to never answer, which stay here until their deadline fires.
int FakeHttpClient::pendingRequests() const {
  return static_cast<int>(state_->inFlight.size());
}

int FakeHttpClient::droppedLateReplies() const {
  return state_->lateReplies;
}

// Returns the first match; the pointer points into request.headers and lives only as long as that
// request.
const std::string* findHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (sameName(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace tevano::testing
