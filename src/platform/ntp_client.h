#pragma once

#include "base/async/task.h"
#include "base/time/duration.h"

namespace tevano {

// One SNTP exchange with the configured server: the network's idea of the current UTC time,
// or a failure (name lookup, socket, no usable reply within the client's bound).
class NtpClient {
 public:
  virtual ~NtpClient() = default;
  virtual Task<Instant> now() = 0;
};

}  // namespace tevano
