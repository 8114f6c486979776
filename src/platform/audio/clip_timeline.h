#pragma once

#include <cstdint>
#include <optional>

namespace tevano {

// Where one source's media frames sound on an output stream's frames, in frames of both (the
// stream's rate): planned on an output frame when it is played, placed there once it has
// samples (or on the next frame to write when that has passed), ended on its last written
// sample. A player that writes its stream ahead of what is heard asks it which frames a source
// fills and which media frame is heard when.
class ClipTimeline {
 public:
  // From media frame `from` (a start past zero); negative counts as zero.
  explicit ClipTimeline(std::int64_t from = 0);

  // Planned `lead` frames after the heard frame, never on a frame already written (that one is
  // in the stream). With `keepsTime` (a seek) it starts from where its media will be by then,
  // as if it had landed at once.
  void plan(std::int64_t heard, std::int64_t lead, std::int64_t written, bool keepsTime);
  // Planned on `out`, or on the next frame to write once that has passed: a resume, or a seek
  // while not sounding, keeps the start already planned.
  void replan(std::int64_t out, std::int64_t written);

  // Placed once it has samples: `queued` decoded frames from media frame `first`. It lands on
  // its planned frame or the next one to write; a seek that lands late has the media it missed
  // skipped. Returns how many of the queued frames to drop for that; when they do not cover
  // what it missed it stays unplaced, to start from the frame it will have reached.
  std::int64_t place(std::int64_t written, std::int64_t first, std::int64_t queued);
  // A new stream: what was placed in the old one has no place there.
  void unplace();

  std::int64_t from() const { return from_; }
  std::int64_t plannedOut() const { return plannedOut_; }
  bool keepsTime() const { return keepsTime_; }
  bool placed() const { return outStart_.has_value(); }
  std::optional<std::int64_t> outStart() const { return outStart_; }
  // The output frame after its last sample, once that is written.
  std::optional<std::int64_t> outEnd() const { return outEnd_; }
  bool ended() const { return outEnd_.has_value(); }

  // Of `count` frames from output frame `written`, how many come before its start (all of them
  // while it is not placed): the source sounding before it fills those.
  std::int64_t before(std::int64_t written, std::int64_t count) const;
  // Whether output frame `written` is its own (placed, and at or past its start).
  bool owns(std::int64_t written) const { return outStart_ && written >= *outStart_; }
  // The output frame up to which it has samples to write: `queued` frames from the next frame
  // to write or its start, whichever is later; before it is placed, its planned frame.
  std::int64_t suppliedTo(std::int64_t written, std::int64_t queued) const;

  // `frames` of its media written.
  void wrote(std::int64_t frames) { writtenMedia_ += frames; }
  // Its samples fell `frames` short of the stream: the silence written in their place stands in
  // for them, so it goes on where it would be by then.
  void fellBehind(std::int64_t frames) { behind_ += frames; }
  std::int64_t behind() const { return behind_; }
  // Of `available` decoded frames, how many to skip for the silence that stood in for them.
  std::int64_t skipBehind(std::int64_t available);
  // Its last sample is the one before output frame `written`.
  void end(std::int64_t written) { outEnd_ = written; }

  // The media frame heard at output frame `heard`. Before it is placed a seek counts on from
  // its target as if it had landed; a play stays at its start. Never past what was written (or
  // stood in for).
  std::int64_t position(std::int64_t heard) const;
  // Whether its first sample, or its last, has been heard by output frame `heard`.
  bool startHeard(std::int64_t heard) const { return outStart_ && heard >= *outStart_; }
  bool endHeard(std::int64_t heard) const { return outEnd_ && heard >= *outEnd_; }

 private:
  std::int64_t from_ = 0;
  std::int64_t plannedOut_ = 0;
  bool keepsTime_ = false;
  // Output frame `outStart_` plays media frame `mediaStart_`.
  std::optional<std::int64_t> outStart_;
  std::int64_t mediaStart_ = 0;
  std::optional<std::int64_t> outEnd_;
  std::int64_t writtenMedia_ = 0;  // media frame of the next sample to write
  std::int64_t behind_ = 0;        // frames its silence stood in for, not yet skipped
};

}  // namespace tevano
