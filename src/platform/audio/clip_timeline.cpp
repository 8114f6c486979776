/*
 * Keeps one source's counters of output frames and media frames. The player plans or replans it,
 * places it once decoded frames exist, and reports wrote, fellBehind, skipBehind and end while
 * writing. It asks before, suppliedTo and position to learn which frames the source fills and what
 * is heard.
 */
#include "platform/audio/clip_timeline.h"

#include <algorithm>

namespace tevano {

ClipTimeline::ClipTimeline(std::int64_t from) : from_(std::max<std::int64_t>(0, from)) {}

void ClipTimeline::plan(std::int64_t heard, std::int64_t lead, std::int64_t written,
                        bool keepsTime) {
  // With heard 1000, lead 480 and written 1200, frame 1480 is planned; with written 1600, frame
  // 1600 is planned.
  plannedOut_ = std::max(heard + lead, written);
  keepsTime_ = keepsTime;
  // A seek to 44100 planned 480 frames ahead starts from 44580, the frame it would reach by then.
  if (keepsTime) from_ += plannedOut_ - heard;
}

void ClipTimeline::replan(std::int64_t out, std::int64_t written) {
  plannedOut_ = std::max(out, written);
}

std::int64_t ClipTimeline::place(std::int64_t written, std::int64_t first, std::int64_t queued) {
  const std::int64_t out = std::max(plannedOut_, written);
  std::int64_t drop = 0;
  if (keepsTime_ && out > plannedOut_) {
    // A seek lands where the media would be by now: what it is late is skipped.
    const std::int64_t late = out - plannedOut_;
    drop = std::min(late, queued);
    first += drop;
    plannedOut_ += drop;
    // Say 1480 was planned and written is 1600: that is 120 late. With 200 queued, all 120 are
    // dropped and it places at 1600. With 50 queued, it drops 50, stays unplaced and moves from_
    // to 120 past the original first.
    if (drop < late) {
      from_ = first + (late - drop);
      return drop;
    }
  }
  outStart_ = out;
  mediaStart_ = first;
  writtenMedia_ = first;
  return drop;
}

void ClipTimeline::unplace() {
  outStart_.reset();
  outEnd_.reset();
}

std::int64_t ClipTimeline::before(std::int64_t written, std::int64_t count) const {
  if (!outStart_) return count;
  // With its start at 1600, written 1500 and count 256, this gives 100.
  return std::clamp<std::int64_t>(*outStart_ - written, 0, count);
}

std::int64_t ClipTimeline::suppliedTo(std::int64_t written, std::int64_t queued) const {
  if (!outStart_) return plannedOut_;
  return std::max(written, *outStart_) + queued;
}

std::int64_t ClipTimeline::skipBehind(std::int64_t available) {
  const std::int64_t skip = std::clamp<std::int64_t>(available, 0, behind_);
  behind_ -= skip;
  writtenMedia_ += skip;
  return skip;
}

std::int64_t ClipTimeline::position(std::int64_t heard) const {
  if (!outStart_) {
    // Counts back from from_ by what is still to be heard before the planned frame: from 44580,
    // planned 1480 and heard 1000 give 44100.
    if (keepsTime_) return std::max<std::int64_t>(0, from_ - (plannedOut_ - heard));
    return std::max(from_, writtenMedia_);
  }
  const std::int64_t media = mediaStart_ + std::max<std::int64_t>(0, heard - *outStart_);
  return std::min(media, writtenMedia_ + behind_);
}

}  // namespace tevano
