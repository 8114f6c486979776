#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_player.h"

namespace tevano {

// The bytes of one media source as far as they have come: a file on disk holds them all at
// once, a download gains them as they arrive. Nothing here waits: a read gives what is there.
// Lives on the loop thread, like everything it tells.
class MediaBytes {
 public:
  virtual ~MediaBytes() = default;

  // The source's byte offset of the first byte held (a download of a range starts there).
  virtual std::int64_t first() const = 0;
  // The source's byte offset just past the last byte held so far.
  virtual std::int64_t end() const = 0;
  // The source's whole length, once known (a file's at once, a download's from its headers).
  virtual std::optional<std::int64_t> length() const = 0;
  // No more bytes will come: every byte up to the length is held, or failure() says why not.
  virtual bool ended() const = 0;
  // Why the bytes stopped short of the source's end, in a short text that names no URL or
  // path; empty while none did.
  virtual std::string failure() const = 0;
  // Copies up to `size` bytes from the source's offset `at` into `to` and says how many were
  // held there (none before first() or from end()).
  virtual std::size_t read(std::int64_t at, char* to, std::size_t size) = 0;
  // Called on a later loop turn whenever bytes have come or the bytes ended; replaces the last
  // listener, and an empty function removes it. Never called after the last holder let go.
  virtual void setListener(std::function<void()> changed) = 0;
};

// Opens the bytes of sources for a player.
class MediaBytesOpener {
 public:
  virtual ~MediaBytesOpener() = default;
  // The bytes of `source` from its byte offset `from` on. A URL from its start shares a
  // download of the same URL already under way (the media cache's), so it is fetched once. Never
  // fails here: a source that cannot be opened gives bytes that have ended with a failure.
  virtual std::shared_ptr<MediaBytes> open(const MediaSource& source, std::int64_t from) = 0;
};

}  // namespace tevano
