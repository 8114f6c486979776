#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/time/duration.h"

namespace tevano {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  HttpHeaders headers;
  std::string body;
  // The whole exchange, connection set-up included, must finish within this.
  Duration timeout{};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // the bytes as received, with their content codings undone

  // The value of a header, matched without regard to letter case; "" when absent.
  std::string header(std::string_view name) const;

  // The body as UTF-8 text, read in the character set that "Content-Type" declares: a JSON
  // reply without one is UTF-8, any other reply without one, or with one not known here,
  // ISO-8859-1. Bytes not valid in that character set throw HttpFormatError.
  std::string bodyText() const;
};

// The request could not be made or completed (no connection, refused, broken).
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No complete reply within the request's time limit. A reply that comes later is not used.
class HttpTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply that cannot be read as what it should be (bad encoding, not JSON, wrong shape).
class HttpFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // One POST. Fails with HttpTransportError or HttpTimeoutError; any status is a reply.
  virtual Task<HttpResponse> post(HttpRequest request) = 0;
};

}  // namespace tevano
