#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time/duration.h"
#include "platform/http_client.h"

namespace tevano::testing {

// One scripted answer to a POST.
struct FakeHttpReply {
  HttpResponse response;
  std::exception_ptr failure;  // fail the request with this instead of answering
  bool never = false;          // accept the request and never answer
  Duration after{0};           // answer (or fail) this long after the request, in loop time

  // A JSON body declared "application/json; charset=utf-8".
  static FakeHttpReply json(int status, const Json& body);
  // Any body with the given "Content-Type" ("" sends no such header).
  static FakeHttpReply text(int status, std::string contentType, std::string body);
  static FakeHttpReply fail(std::exception_ptr failure);
  // No connection: HttpTransportError.
  static FakeHttpReply refused();
  static FakeHttpReply noAnswer();

  FakeHttpReply delayedBy(Duration delay) const;
};

// An HttpClient with scripted replies per URL. Each URL's replies are used in order and the last
// one keeps answering; a URL without a script is refused. Every request is recorded. A request's
// time limit runs on the loop's timers: when it passes first, the request fails with
// HttpTimeoutError and its reply, should it come later, is dropped.
class FakeHttpClient final : public HttpClient {
 public:
  FakeHttpClient();

  Task<HttpResponse> post(HttpRequest request) override;

  void script(const std::string& url, FakeHttpReply reply);

  const std::vector<HttpRequest>& requests() const;
  // Requests still waiting for their answer.
  int pendingRequests() const;
  // Replies that came after their request had timed out.
  int droppedLateReplies() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The value of a request header, matched without regard to letter case; nullptr when absent.
const std::string* findHeader(const HttpRequest& request, std::string_view name);

}  // namespace tevano::testing
