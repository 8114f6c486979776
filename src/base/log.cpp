/*
 * Routes debug lines through one process-wide sink held in a function-local static. An empty sink
 * sends each line to standard error. The capture class installs a collecting sink on construction
 * and puts the previous one back on destruction, so nested captures unwind in reverse order.
 */
#include "base/log.h"

#include <cstdio>
#include <utility>

namespace tevano {
namespace {

DebugLogSink& sink() {
  static DebugLogSink current;
  return current;
}

}  // namespace

void debugLog(std::string_view line) {
  if (const auto& s = sink()) {
    s(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

DebugLogSink setDebugLogSink(DebugLogSink next) {
  return std::exchange(sink(), std::move(next));
}

ScopedDebugLogCapture::ScopedDebugLogCapture()
    : previous_(setDebugLogSink([this](std::string_view line) { lines_.emplace_back(line); })) {}

ScopedDebugLogCapture::~ScopedDebugLogCapture() {
  setDebugLogSink(std::move(previous_));
}

}  // namespace tevano
