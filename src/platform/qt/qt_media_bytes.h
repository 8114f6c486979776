#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/time/duration.h"
#include "platform/media_bytes.h"

class QFile;

namespace tevano {

class QtMediaCache;

// Bounds on one download's bytes.
struct DownloadLimits {
  // A download that brings nothing for this long ends with a failure.
  Duration stallTimeout = std::chrono::seconds(20);
  // The most bytes one download may hold in memory: a body without a length ends here.
  std::int64_t maxBytes = std::int64_t{512} << 20;
};

// A file's bytes: all of them at once, from the file's start. A file that cannot be opened gives
// bytes that have ended with a failure. The file stays open while the bytes live; reads go to it.
class FileMediaBytes final : public MediaBytes,
                             public std::enable_shared_from_this<FileMediaBytes> {
 public:
  // `path` in UTF-8 (a folder outside ASCII works on Windows too). A listener set right after
  // opening is called once on a later turn, as for bytes that have just come.
  static std::shared_ptr<FileMediaBytes> open(const std::string& path);
  ~FileMediaBytes() override;

  std::int64_t first() const override { return 0; }
  std::int64_t end() const override { return length_.value_or(0); }
  std::optional<std::int64_t> length() const override { return length_; }
  bool ended() const override { return true; }
  std::string failure() const override { return failure_; }
  std::size_t read(std::int64_t at, char* to, std::size_t size) override;
  void setListener(std::function<void()> changed) override { listener_ = std::move(changed); }

  struct Token {};
  explicit FileMediaBytes(Token);

 private:
  std::unique_ptr<QFile> file_;
  std::optional<std::int64_t> length_;
  std::string failure_;
  std::function<void()> listener_;
};

// The bytes of one HTTP(S) GET of its own as they arrive, from the source's start or, with a
// Range request, from a byte offset on (a server that ignores the range gives the whole body, so
// the bytes start at 0). The request ends when the last holder lets go; nothing is stored.
// Runs on the thread's current loop, which must be driven by Qt (QtEventLoop).
class HttpMediaBytes {
 public:
  static std::shared_ptr<MediaBytes> open(const std::string& url, std::int64_t from,
                                          DownloadLimits limits = {});
};

// Opens files as FileMediaBytes and URLs as a download's bytes: the media cache's download of the
// same URL when one is under way that has the offset asked for or soon will, else a request of
// its own. Without a cache every URL gets its own request.
class QtMediaBytesOpener final : public MediaBytesOpener {
 public:
  explicit QtMediaBytesOpener(std::shared_ptr<QtMediaCache> cache, DownloadLimits limits = {});
  ~QtMediaBytesOpener() override;

  std::shared_ptr<MediaBytes> open(const MediaSource& source, std::int64_t from) override;

 private:
  std::shared_ptr<QtMediaCache> cache_;
  DownloadLimits limits_;
};

}  // namespace tevano
