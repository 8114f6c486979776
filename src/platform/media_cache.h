#pragma once

#include <optional>
#include <string>

#include "base/async/task.h"

namespace tevano {

// A file the media cache holds.
struct CachedMediaFile {
  std::string path;
};

// Downloaded media on disk, identified by a key of the caller's (a signed URL differs on every
// request, so it cannot be the key). Both operations may fail.
class MediaCache {
 public:
  virtual ~MediaCache() = default;

  virtual Task<std::optional<CachedMediaFile>> fileFor(std::string key) = 0;
  // Stores what `url` serves under `key` and yields the stored file.
  virtual Task<CachedMediaFile> download(std::string url, std::string key) = 0;
};

}  // namespace tevano
