/*
 * Records every lookup and download, with loop time for downloads. A lookup fails when a lookup
 * failure is set. A download waits the delay, then fails on a set failure or a refused key, or
 * else stores the key's file.
 */
#include "support/fake_media_cache.h"

#include <stdexcept>

#include <utility>

#include "base/async/scheduler.h"

namespace tevano::testing {

FakeMediaCache::FakeMediaCache() : state_(std::make_shared<State>()) {}

Task<std::optional<CachedMediaFile>> FakeMediaCache::fileFor(std::string key) {
  // The copy keeps the state alive across any suspension.
  auto state = state_;
  state->lookups.push_back(key);
  if (state->lookupFailure) std::rethrow_exception(state->lookupFailure);
  auto it = state->files.find(key);
  if (it == state->files.end()) co_return std::nullopt;
  co_return CachedMediaFile{it->second};
}

Task<CachedMediaFile> FakeMediaCache::download(std::string url, std::string key) {
  auto state = state_;
  state->downloads.push_back(Download{url, key, Scheduler::current().now()});
  // Counted from the start of the wait to its end, so downloadsInFlight() counts downloads still
  // waiting on their delay.
  ++state->inFlight;
  if (state->downloadDelay > Duration::zero()) {
    auto wait = delay(state->downloadDelay);
    co_await wait;
  }
  --state->inFlight;
  // Both checks come after the delay, so a failure set while a download waits still applies, and a
  // failed download stores nothing.
  if (state->downloadFailure) std::rethrow_exception(state->downloadFailure);
  if (state->refused && state->refused(key)) {
    throw std::runtime_error("no room for " + key);
  }
  state->files[key] = pathFor(key);
  co_return CachedMediaFile{pathFor(key)};
}

}  // namespace tevano::testing
