#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/http_client.h"

namespace tevano {

namespace detail {
struct HttpExchange;
class RequestThread;
}  // namespace detail

// HttpClient on Qt Network's sockets, speaking HTTP/1.1 itself. Every request runs on a thread
// and a connection of its own (closed after the reply), so nothing a peer does can hold up the
// loop, and the reply's bytes are framed and bounded here as they come: at most 64 KiB of status
// and header lines, the size limit on the body as received and decoded, and only a bounded
// buffer in the socket, so an endless or flooding reply costs little more than the limit. The
// request's timeout bounds the whole exchange from the call on (name lookup and connection
// set-up included); when it passes first the request is aborted and fails with HttpTimeoutError;
// a timeout of zero means no bound. Redirects are not followed: a 3xx is a reply like any other
// status, 407 included.
//
// Each request reaches the server at most once: a connection that drops fails the request, it is
// never sent again. A header name or value holding a line break fails the request before
// anything is sent. Reply bodies are decoded here (gzip, deflate, br). A reply is complete only
// when its framing says so: its Content-Length has come, or the last chunk and the trailer of a
// chunked body, or (with neither) the connection has ended. A body cut short of that, one that
// does not decode, Content-Length copies that differ, a length beside a transfer coding, or a
// body past the size limit, as received or decoded, is a transport failure, never a reply.
//
// Runs on the application's thread, whose loop must be driven by Qt (QtEventLoop). Requests still
// open when the client is destroyed are aborted and fail with HttpTransportError, and its request
// threads have ended (their connections closed) when the destructor returns; request threads
// still running when the application ends are stopped then.
class QtHttpClient final : public HttpClient {
 public:
  // Replies up to the build's size limit.
  QtHttpClient();
  // Tests only may choose another limit.
  explicit QtHttpClient(std::size_t replyLimitBytes);
  ~QtHttpClient() override;

  Task<HttpResponse> post(HttpRequest request) override;

  std::size_t replyLimitBytes() const { return replyLimitBytes_; }

  // Request threads of every client that have not yet been joined (for tests and diagnostics).
  static std::size_t requestThreadsAlive();

 private:
  std::size_t replyLimitBytes_;
  std::vector<std::weak_ptr<detail::HttpExchange>> open_;
  // This client's request threads, answered or not: a thread outlives its exchange by the turn
  // its connection takes to close.
  std::vector<std::weak_ptr<detail::RequestThread>> threads_;
};

}  // namespace tevano
