#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/scheduler.h"
#include "base/time/duration.h"
#include "platform/media_bytes.h"
#include "platform/qt/qt_media_bytes.h"

class QNetworkReply;

namespace tevano {

// Why a download's bytes stopped short, as their holders are told (no URL in any).
namespace media_bytes_failure {
inline constexpr const char* kBrokeOff = "indirme yarıda kesildi";
inline constexpr const char* kUnreachable = "sunucuya ulaşılamadı";
inline constexpr const char* kStalled = "veri zamanında gelmedi";
inline constexpr const char* kTooLarge = "medya çok büyük";
inline constexpr const char* kTooLong = "indirme çok uzun sürdü";
inline constexpr const char* kStopped = "indirme durduruldu";
inline constexpr const char* kLengthsDiffer = "sunucu farklı uzunluklar bildirdi";
inline constexpr const char* kOtherRange = "sunucu başka bir aralık gönderdi";
inline constexpr const char* kMoreThanItsLength = "sunucu bildirdiğinden fazla veri gönderdi";
std::string refused(int status);
}  // namespace media_bytes_failure

// The bytes of one download as they arrive, shared by every holder of them: each holder is a
// MediaBytes of its own (its own listener) and keeps them alive. What feeds them either holds them
// weakly (the media cache's download, which goes on storing when the holders have gone) or is
// kept by them (a request of their own, which ends with the last holder). They are kept in the
// pieces the network gave, so nothing is copied to grow them and they never hold more than came.
class ArrivingBytes : public std::enable_shared_from_this<ArrivingBytes> {
 public:
  // Bytes expected from the source's offset `from` (the reply's headers may move that).
  static std::shared_ptr<ArrivingBytes> create(std::int64_t from, DownloadLimits limits);
  // Bytes that have ended with `why` already.
  static std::shared_ptr<MediaBytes> failed(std::int64_t from, const std::string& why);
  ~ArrivingBytes();
  ArrivingBytes(const ArrivingBytes&) = delete;
  ArrivingBytes& operator=(const ArrivingBytes&) = delete;

  // A new holder. One that finds bytes or their end already is told so on a later turn, so a
  // listener set right after opening learns of them.
  std::shared_ptr<MediaBytes> hold();

  // The feeding side. `begin` comes with the reply's headers: its bytes start at `first` of a
  // source `length` long.
  void begin(std::int64_t first, std::optional<std::int64_t> length);
  void append(const QByteArray& piece);
  // The reply ended without an error: complete when every byte to the length came.
  void finish();
  // Ends the bytes short with `why`; the first end is the one that counts.
  void fail(const std::string& why);
  bool begun() const { return begun_; }
  bool accepting() const { return begun_ && !ended_; }
  // Called once when the bytes end short (a stall, too many bytes), to stop what feeds them.
  void setStopper(std::function<void()> stop) { stop_ = std::move(stop); }
  // What the bytes keep alive while they live: their own request.
  void keep(std::shared_ptr<void> source) { source_ = std::move(source); }

  std::int64_t first() const { return first_; }
  std::int64_t end() const { return end_; }
  std::optional<std::int64_t> length() const { return length_; }
  bool ended() const { return ended_; }
  const std::string& failure() const { return failure_; }
  std::size_t read(std::int64_t at, char* to, std::size_t size) const;

 private:
  class Holder;
  ArrivingBytes(std::int64_t from, DownloadLimits limits);

  void touch();
  void armStall(Duration after);
  void changed();

  DownloadLimits limits_;
  std::int64_t first_;
  std::int64_t end_;
  std::optional<std::int64_t> length_;
  bool begun_ = false;
  bool ended_ = false;
  std::string failure_;
  std::vector<QByteArray> pieces_;
  std::vector<std::int64_t> starts_;  // the source's offset of each piece
  Instant lastActivity_{};
  Timer stall_;
  std::vector<std::weak_ptr<Holder>> holders_;
  std::function<void()> stop_;
  std::shared_ptr<void> source_;  // last, so it goes first: nothing it does reaches a dead member
};

// Begins `bytes` by the final headers of `reply`, a GET of the source from `from`, or ends them
// when those headers give no usable bytes (a refusal, lengths that differ, another range); does
// nothing while those headers have not come. `skipped` body bytes came before the bytes joined
// the reply (the media cache's download had them already).
void beginWithReply(ArrivingBytes& bytes, const QNetworkReply& reply, std::int64_t from,
                    std::int64_t skipped = 0);
// Ends `bytes` as `reply` has ended, by what came of it.
void endWithReply(ArrivingBytes& bytes, const QNetworkReply& reply, std::int64_t from,
                  std::int64_t skipped = 0);

}  // namespace tevano
