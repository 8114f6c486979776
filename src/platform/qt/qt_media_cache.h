#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time/duration.h"
#include "platform/media_bytes.h"
#include "platform/media_cache.h"
#include "platform/qt/qt_media_bytes.h"

class QObject;

namespace tevano {

namespace detail {
struct MediaDownload;
}

// MediaCache in a folder on disk. A key never becomes a path: each entry is "<sha256>.media"
// with the key beside it in "<sha256>.key", and a look-up only hits when that key matches.
// A download is written to a temporary file and renamed into place only when the server said
// 200 with one length (copies that differ fail it) and exactly that many bytes came, so a
// partial file is never served; two downloads of one key each rename a complete file, so one
// good file stays. The key file also records the entry's length, and a look-up only hits when
// the file still has it (an entry cut on disk, or one stored without the record, is a miss and
// is downloaded again). A download fails as soon as it passes the folder's bound, when nothing
// comes for `stallTimeout`, and when it is not complete after `downloadTimeout`. After each
// stored download the least recently played entries go until the folder is within its bound (a
// look-up hit counts as a play). The folder is made readable by the user alone. A folder that
// cannot be written misses every look-up and fails every download, so the caller streams; each
// download that the disk refuses (a folder that cannot be written, a full disk) leaves one
// debug line.
//
// A player streaming a URL the cache is downloading shares that download (shareDownload), so the
// media is fetched once: the download keeps what comes in memory too, from the moment the first
// holder joins until the last one lets go, and goes on storing when they have.
//
// Runs on the thread's current loop, which must be driven by Qt (QtEventLoop).
class QtMediaCache final : public MediaCache {
 public:
  struct Options {
    std::string folder = defaultFolder();
    std::uint64_t maxBytes = defaultMaxBytes();
    // A download that receives nothing for this long fails.
    Duration stallTimeout = std::chrono::seconds(30);
    // A download not complete after this long fails, however slowly its bytes keep coming.
    Duration downloadTimeout = std::chrono::minutes(10);
  };

  // "media" in the user's cache folder.
  static std::string defaultFolder();
  // The build-time setting TEVANO_MEDIA_CACHE_MAX_BYTES.
  static std::uint64_t defaultMaxBytes();

  explicit QtMediaCache(Options options);
  QtMediaCache() : QtMediaCache(Options{}) {}
  ~QtMediaCache() override;

  Task<std::optional<CachedMediaFile>> fileFor(std::string key) override;
  Task<CachedMediaFile> download(std::string url, std::string key) override;

  // The bytes of `url` from `from` on, shared with a download of it under way that holds that
  // offset or will within kShareAhead; nullptr when there is none.
  std::shared_ptr<MediaBytes> shareDownload(const std::string& url, std::int64_t from,
                                            DownloadLimits limits);
  // How far past a download's bytes an offset may be and still wait for them there rather than
  // fetch a range of its own: a join at the live offset asked right after the download started.
  static constexpr std::int64_t kShareAhead = 256 * 1024;

  // Where the entry of `key` is (or would be) stored.
  std::string pathFor(const std::string& key) const;
  const Options& options() const { return options_; }

 private:
  Options options_;
  std::unique_ptr<QObject> owner_;  // parent of every open download's manager
  std::vector<std::weak_ptr<detail::MediaDownload>> open_;
};

// A download that could not be stored.
class MediaCacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tevano
