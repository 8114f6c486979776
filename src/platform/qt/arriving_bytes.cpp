/*
 * Collects one download's body as the network hands it over and shares it between holders, each a
 * MediaBytes view with its own deferred listener. The feeding side calls begin once the final
 * headers are in, append for each piece, then finish or fail; beginWithReply and endWithReply
 * drive that from a QNetworkReply. Each change reaches live holders through changed(), and they
 * notify on a later microtask. One stall timer, re-armed from the last activity, ends the bytes
 * once nothing has come for the quiet span.
 */
#include "platform/qt/arriving_bytes.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "platform/qt/content_coding.h"

namespace tevano {

std::string media_bytes_failure::refused(int status) {
  return "bağlantı reddedildi (HTTP " + std::to_string(status) + ")";
}

// One holder's view of the shared bytes, with its own listener.
class ArrivingBytes::Holder final : public MediaBytes, public std::enable_shared_from_this<Holder> {
 public:
  explicit Holder(std::shared_ptr<ArrivingBytes> bytes) : bytes_(std::move(bytes)) {}

  std::int64_t first() const override { return bytes_->first(); }
  std::int64_t end() const override { return bytes_->end(); }
  std::optional<std::int64_t> length() const override { return bytes_->length(); }
  bool ended() const override { return bytes_->ended(); }
  std::string failure() const override { return bytes_->failure(); }
  std::size_t read(std::int64_t at, char* to, std::size_t size) override {
    return bytes_->read(at, to, size);
  }
  void setListener(std::function<void()> changed) override { listener_ = std::move(changed); }

  // One call per burst of changes, on a later turn, and none once the holder has gone.
  void notifySoon() {
    // pending_ folds a burst into one call: several appends in one turn post a single microtask.
    // It is cleared before the listener runs, so a change made by the listener posts anew.
    if (pending_) return;
    pending_ = true;
    // The weak capture keeps a released holder from being kept alive, and its listener is then not
    // called.
    Scheduler::current().postMicrotask([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->pending_ = false;
      if (!self->listener_) return;
      auto listener = self->listener_;  // it may replace itself while it runs
      listener();
    });
  }

 private:
  std::shared_ptr<ArrivingBytes> bytes_;
  std::function<void()> listener_;
  bool pending_ = false;
};

ArrivingBytes::ArrivingBytes(std::int64_t from, DownloadLimits limits)
    : limits_(limits), first_(from), end_(from) {}

ArrivingBytes::~ArrivingBytes() {
  stall_.cancel();
}

std::shared_ptr<ArrivingBytes> ArrivingBytes::create(std::int64_t from, DownloadLimits limits) {
  // Plain new, because the constructor is private and make_shared could not reach it.
  std::shared_ptr<ArrivingBytes> bytes(new ArrivingBytes(from, limits));
  // Stamped before the timer starts, so the first quiet span counts from creation.
  bytes->touch();
  bytes->armStall(limits.stallTimeout);
  return bytes;
}

std::shared_ptr<MediaBytes> ArrivingBytes::failed(std::int64_t from, const std::string& why) {
  // fail cancels the stall timer that create armed. The holder returned still hears of the end on
  // a later turn, because hold sees ended_ set.
  auto bytes = create(from, DownloadLimits{});
  bytes->fail(why);
  return bytes->hold();
}

std::shared_ptr<MediaBytes> ArrivingBytes::hold() {
  auto holder = std::make_shared<Holder>(shared_from_this());
  // Expired entries are pruned here and in changed(), so the list keeps only holders that may
  // still be alive.
  std::erase_if(holders_, [](const auto& weak) { return weak.expired(); });
  holders_.push_back(holder);
  if (ended_ || end_ > first_) holder->notifySoon();
  return holder;
}

void ArrivingBytes::begin(std::int64_t first, std::optional<std::int64_t> length) {
  // Only the first begin counts; a later one, or one after the bytes have ended, is ignored.
  if (begun_ || ended_) return;
  // First 500 with length 400 is impossible and fails as another range. First equal to length, an
  // empty tail, passes.
  if (first < 0 || (length && (*length < 0 || first > *length))) {
    fail(media_bytes_failure::kOtherRange);
    return;
  }
  // Only the bytes still to come are weighed against maxBytes: length 10,000 from first 9,000
  // weighs 1,000.
  if (length && *length - first > limits_.maxBytes) {
    fail(media_bytes_failure::kTooLarge);
    return;
  }
  begun_ = true;
  // Both move to where the reply really starts, replacing the `from` given to create.
  first_ = end_ = first;
  length_ = length;
  touch();
}

void ArrivingBytes::append(const QByteArray& piece) {
  if (!accepting() || piece.isEmpty()) return;
  const auto size = static_cast<std::int64_t>(piece.size());
  // The check is written as a subtraction so it cannot overflow: with length 100 and end 90, a
  // 20-byte piece fails.
  if (length_ && size > *length_ - end_) {
    fail(media_bytes_failure::kMoreThanItsLength);
    return;
  }
  // Held bytes are end - first, so with maxBytes 1000 and 900 held, a 200-byte piece fails.
  if (size > limits_.maxBytes - (end_ - first_)) {
    fail(media_bytes_failure::kTooLarge);
    return;
  }
  // starts_ stays ascending because each piece begins where the previous one ended; read()
  // binary-searches it.
  starts_.push_back(end_);
  pieces_.push_back(piece);
  end_ += size;
  touch();
  changed();
}

void ArrivingBytes::finish() {
  if (ended_) return;
  // Finishing before any headers, or short of the announced length, counts as broken off. Without
  // a length, whatever came is taken as the whole.
  if (!begun_ || (length_ && end_ != *length_)) {
    fail(media_bytes_failure::kBrokeOff);
    return;
  }
  if (!length_) length_ = end_;
  ended_ = true;
  stall_.cancel();
  // The stopper is dropped on success, so only fail can ever call it.
  stop_ = nullptr;
  changed();
}

void ArrivingBytes::fail(const std::string& why) {
  if (ended_) return;
  ended_ = true;
  failure_ = why;
  stall_.cancel();
  debugLog("Media bytes: " + why);
  changed();
  // exchange clears stop_ before the call, so a stopper that leads back into fail finds nothing to
  // call again.
  if (auto stop = std::exchange(stop_, nullptr)) stop();
}

std::size_t ArrivingBytes::read(std::int64_t at, char* to, std::size_t size) const {
  // Nothing is given outside [first, end). With no pieces, first equals end, so this returns here.
  if (at < first_ || at >= end_ || size == 0) return 0;
  // The last piece that starts at or before `at`.
  auto piece = static_cast<std::size_t>(
      std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin() - 1);
  std::size_t copied = 0;
  // Pieces at 0 (4 bytes) and 4 (6 bytes), read at 2 for 5: 2 bytes come from the first piece, 3
  // from the second, and offset is 0 for each piece after the first.
  while (copied < size && piece < pieces_.size()) {
    const auto offset = static_cast<std::size_t>(at - starts_[piece]);
    const auto available = static_cast<std::size_t>(pieces_[piece].size()) - offset;
    const auto n = std::min(available, size - copied);
    std::memcpy(to + copied, pieces_[piece].constData() + offset, n);
    copied += n;
    at += static_cast<std::int64_t>(n);
    ++piece;
  }
  return copied;
}

void ArrivingBytes::touch() {
  // The loop's clock, the one the stall timer compares against.
  lastActivity_ = Scheduler::current().now();
}

// One timer for the whole download rather than one per piece: when it fires early (bytes came
// meanwhile) it waits out the rest of the quiet span since the last of them.
void ArrivingBytes::armStall(Duration after) {
  std::weak_ptr<ArrivingBytes> weak = weak_from_this();
  stall_ = Timer::start(after, [weak] {
    auto self = weak.lock();
    // A destroyed or already ended download lets the timer lapse without effect.
    if (!self || self->ended_) return;
    const Duration quiet = Scheduler::current().now() - self->lastActivity_;
    if (quiet >= self->limits_.stallTimeout) {
      self->fail(media_bytes_failure::kStalled);
    } else {
      // With a 10 s timeout and the last activity 4 s ago, the timer is armed again for the
      // remaining 6 s.
      self->armStall(self->limits_.stallTimeout - quiet);
    }
  });
}

void ArrivingBytes::changed() {
  std::erase_if(holders_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : holders_) {
    if (auto holder = weak.lock()) holder->notifySoon();
  }
}

namespace {

// Only a whole non-negative decimal passes; empty text, a sign, spaces or trailing characters give
// nullopt.
std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || value < 0) return std::nullopt;
  return value;
}

// Where a 206's body starts and the source's whole length (nullopt for "*"), from
// "bytes first-last/length"; nullopt for anything else.
struct PartialRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> length;
};
// "bytes 100-199/1000" gives first 100, last 199, length 1000. Another unit, first past last, or a
// length not beyond last give nullopt.
std::optional<PartialRange> contentRange(const QByteArray& value) {
  std::string_view text(value.constData(), static_cast<std::size_t>(value.size()));
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  const auto first = number(text.substr(0, dash));
  const auto last = number(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first > *last) return std::nullopt;
  PartialRange range{*first, *last, std::nullopt};
  if (const auto total = text.substr(slash + 1); total != "*") {
    range.length = number(total);
    if (!range.length || *range.length <= *last) return std::nullopt;
  }
  return range;
}

// The status of the reply's final headers; 0 while they have not come (a redirect may be on
// its way).
int finalStatus(const QNetworkReply& reply) {
  const auto status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return 0;
  const int code = status.toInt();
  // A redirect status while the reply still runs means the headers of the followed request have
  // not come yet.
  return code >= 300 && code < 400 && reply.isRunning() ? 0 : code;
}

}  // namespace

void beginWithReply(ArrivingBytes& bytes, const QNetworkReply& reply, std::int64_t from,
                    std::int64_t skipped) {
  if (bytes.begun() || bytes.ended()) return;
  const int status = finalStatus(reply);
  // Without final headers nothing is decided; the bytes stay neither begun nor ended.
  if (status == 0) return;
  if (status == 200) {
    std::optional<std::size_t> length;
    try {
      const QByteArray value = reply.rawHeader("Content-Length");
      length = content_coding::announcedLength(
          std::string_view(value.constData(), static_cast<std::size_t>(value.size())));
    } catch (...) {
      bytes.fail(media_bytes_failure::kLengthsDiffer);
      return;
    }
    // A 200 carries the source from its start, so the held bytes begin just after the skipped
    // ones.
    bytes.begin(skipped, length ? std::optional<std::int64_t>(static_cast<std::int64_t>(*length))
                                : std::nullopt);
    return;
  }
  if (status == 206) {
    const auto range = contentRange(reply.rawHeader("Content-Range"));
    // A range that starts past the offset asked for lacks the bytes the holder wants.
    if (!range || range->first > from) {
      bytes.fail(media_bytes_failure::kOtherRange);
      return;
    }
    // Asked from 5000, a reply of "bytes 4096-9999/20000" with 100 skipped makes the held bytes
    // start at 4196.
    bytes.begin(range->first + skipped, range->length);
    return;
  }
  // Any other final status, client and server errors included, is a refusal that names the status.
  bytes.fail(media_bytes_failure::refused(status));
}

void endWithReply(ArrivingBytes& bytes, const QNetworkReply& reply, std::int64_t from,
                  std::int64_t skipped) {
  if (bytes.ended()) return;
  // Run first for a reply that ended before its headers were seen; it may itself end the bytes.
  beginWithReply(bytes, reply, from, skipped);
  if (bytes.ended()) return;
  if (!bytes.begun()) {
    // Qt's own error text would carry the URL; the status alone says enough.
    const auto status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without any status no HTTP reply came at all, so the server counts as unreachable.
    bytes.fail(status.isValid() ? media_bytes_failure::refused(status.toInt())
                                : media_bytes_failure::kUnreachable);
    return;
  }
  // The headers were usable but the transfer failed afterwards; what came stays readable, yet the
  // bytes end short.
  if (reply.error() != QNetworkReply::NoError) {
    bytes.fail(media_bytes_failure::kBrokeOff);
    return;
  }
  bytes.finish();
}

}  // namespace tevano
