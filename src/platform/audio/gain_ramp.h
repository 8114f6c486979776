#pragma once

#include <algorithm>
#include <cstdint>

namespace tevano {

// The gain of an output stream over its frames: a change of volume goes linearly from the gain
// reached at the frame it starts on to its target, over `rampFrames`, so no step is heard. A
// player that cannot scale samples itself counts its clock's ticks as the frames and hands the
// gain to its output as the ramp goes.
class GainRamp {
 public:
  explicit GainRamp(std::int64_t rampFrames = 1) : rampFrames_(std::max<std::int64_t>(1, rampFrames)) {}

  void setRampFrames(std::int64_t frames) { rampFrames_ = std::max<std::int64_t>(1, frames); }
  // Heads for `gain` (0 to 1) from output frame `frame` on. With `immediate` it is there at once.
  void set(double gain, std::int64_t frame, bool immediate = false) {
    gain = std::clamp(gain, 0.0, 1.0);
    from_ = immediate ? gain : at(frame);
    to_ = gain;
    start_ = frame;
  }
  // The gain stays where it is heading, from `frame` on (a new stream starts there).
  void settle(std::int64_t frame) { set(to_, frame, true); }

  double target() const { return to_; }
  double at(std::int64_t frame) const {
    const double done = std::clamp(
        static_cast<double>(frame - start_) / static_cast<double>(rampFrames_), 0.0, 1.0);
    return from_ + (to_ - from_) * done;
  }
  // The ramp under way has come to its target by `frame`.
  bool reached(std::int64_t frame) const { return frame - start_ >= rampFrames_; }
  // Every frame from `frame` on is at full gain: nothing to apply.
  bool unity(std::int64_t frame) const {
    return to_ >= kFull && (from_ >= kFull || frame - start_ >= rampFrames_);
  }
  // `frames` interleaved frames of `channels` that start at output frame `first`.
  void apply(float* samples, std::int64_t frames, int channels, std::int64_t first) const {
    if (unity(first)) return;
    for (std::int64_t f = 0; f < frames; ++f) {
      const auto gain = static_cast<float>(at(first + f));
      for (int c = 0; c < channels; ++c) samples[f * channels + c] *= gain;
    }
  }

 private:
  static constexpr double kFull = 0.9999;
  std::int64_t rampFrames_;
  double from_ = 1.0;
  double to_ = 1.0;
  std::int64_t start_ = 0;
};

}  // namespace tevano
