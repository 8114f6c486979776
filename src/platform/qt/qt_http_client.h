#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/http_client.h"

namespace tevano {

namespace detail {
struct HttpExchange;
}

// HttpClient on Qt Network. Every request runs on a thread and a manager of its own, so no
// connection is shared between calls and nothing a peer does can hold up the loop: deleting a
// manager waits for its worker, which a hostile peer can keep busy. The request's timeout bounds
// the whole exchange from the call on (name lookup and connection set-up included); when it
// passes first the request is aborted and fails with HttpTimeoutError; a timeout of zero means no
// bound. Redirects are not followed: a 3xx is a reply like any other status, 407 included.
//
// Each request reaches the server at most once: a connection that drops fails the request, it is
// never sent again. A header name or value holding a line break fails the request before
// anything is sent. Reply bodies are decoded here (gzip, deflate, br); a body that does not
// decode, differs from its Content-Length (or has two), or passes the size limit, as received or
// decoded, is a transport failure, never a reply.
//
// Runs on the application's thread, whose loop must be driven by Qt (QtEventLoop). Requests still
// open when the client is destroyed are aborted and fail with HttpTransportError.
class QtHttpClient final : public HttpClient {
 public:
  // Replies up to the build's size limit.
  QtHttpClient();
  // Tests only may choose another limit.
  explicit QtHttpClient(std::size_t replyLimitBytes);
  ~QtHttpClient() override;

  Task<HttpResponse> post(HttpRequest request) override;

  std::size_t replyLimitBytes() const { return replyLimitBytes_; }

 private:
  std::size_t replyLimitBytes_;
  std::vector<std::weak_ptr<detail::HttpExchange>> open_;
};

}  // namespace tevano
