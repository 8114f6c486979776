#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tevano {

// The debug log: one line per call. Production writes to standard error; tests capture it.
using DebugLogSink = std::function<void(std::string_view line)>;

void debugLog(std::string_view line);

// Replaces the sink; returns the previous one. An empty sink restores standard error.
DebugLogSink setDebugLogSink(DebugLogSink sink);

// Collects every debug line while it lives (tests).
class ScopedDebugLogCapture {
 public:
  ScopedDebugLogCapture();
  ~ScopedDebugLogCapture();
  ScopedDebugLogCapture(const ScopedDebugLogCapture&) = delete;
  ScopedDebugLogCapture& operator=(const ScopedDebugLogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  DebugLogSink previous_;
};

}  // namespace tevano
