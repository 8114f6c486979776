#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time/duration.h"
#include "platform/media_cache.h"

namespace tevano::testing {

// An in-memory media cache: files by key, downloads that can be delayed on the loop's timers
// or fail, lookups that can fail. Records every lookup and download.
class FakeMediaCache final : public MediaCache {
 public:
  FakeMediaCache();

  Task<std::optional<CachedMediaFile>> fileFor(std::string key) override;
  Task<CachedMediaFile> download(std::string url, std::string key) override;

  static std::string pathFor(const std::string& key) { return "/cache/" + key; }
  void put(const std::string& key) { state_->files[key] = pathFor(key); }
  bool holds(const std::string& key) const { return state_->files.count(key) != 0; }

  // Null: succeed again.
  void failLookups(std::exception_ptr failure) { state_->lookupFailure = std::move(failure); }
  void failDownloads(std::exception_ptr failure) { state_->downloadFailure = std::move(failure); }
  void setDownloadDelay(Duration delay) { state_->downloadDelay = delay; }
  // Downloads under the keys this accepts always fail (a cache that cannot hold everything).
  void refuseKeys(std::function<bool(const std::string&)> refused) {
    state_->refused = std::move(refused);
  }

  struct Download {
    std::string url;
    std::string key;
    Instant at;
  };
  std::vector<std::string> lookups() const { return state_->lookups; }
  std::vector<Download> downloads() const { return state_->downloads; }
  // Downloads begun and not yet finished.
  int downloadsInFlight() const { return state_->inFlight; }

 private:
  struct State {
    std::map<std::string, std::string> files;
    std::exception_ptr lookupFailure;
    std::exception_ptr downloadFailure;
    Duration downloadDelay{0};
    std::function<bool(const std::string&)> refused;
    std::vector<std::string> lookups;
    std::vector<Download> downloads;
    int inFlight = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tevano::testing
