#pragma once

#include <memory>
#include <vector>

#include "platform/http_client.h"

class QObject;

namespace tevano {

namespace detail {
struct HttpExchange;
}

// HttpClient on Qt Network. Every request runs on a manager of its own, which is deleted with
// its reply, so no connection is shared between calls. The request's timeout bounds the whole
// exchange from the call on (name lookup and connection set-up included); when it passes first
// the request is aborted and fails with HttpTimeoutError; a timeout of zero means no bound.
// Redirects are not followed: a 3xx is a reply like any other status.
//
// Runs on the thread's current loop, which must be driven by Qt (QtEventLoop). Requests still
// open when the client is destroyed are aborted and fail with HttpTransportError.
class QtHttpClient final : public HttpClient {
 public:
  QtHttpClient();
  ~QtHttpClient() override;

  Task<HttpResponse> post(HttpRequest request) override;

 private:
  std::unique_ptr<QObject> owner_;  // parent of every open request's manager
  std::vector<std::weak_ptr<detail::HttpExchange>> open_;
};

}  // namespace tevano
