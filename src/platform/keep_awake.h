#pragma once

#include "base/async/task.h"

namespace tevano {

// Keeps the PC and its display from going to sleep while switched on. Either call may fail.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;

  virtual Task<void> enable() = 0;
  virtual Task<void> disable() = 0;
};

}  // namespace tevano
