#pragma once

#include "core/audio/JitterConfig.h"

#include <cstdint>
#include <limits>

namespace tolly {

// The jitter buffer's decisions, without the ring: how large a cushion to
// keep, whether to play faster or slower, and when to cut a backlog. Told
// what each read left buffered and when an underrun happened; measures time
// in frames played, so it needs no clock. A plain value owned by the ring's
// consumer (the render callback): no locks, no allocation.
class JitterControl {
public:
  explicit JitterControl(const JitterConfig& config);

  // Frames that must be buffered before playback (re)starts, and the level
  // the lowest point of each span is steered toward.
  std::int64_t cushion() const { return cushion_; }
  // For the reads of the current span: +1 play faster, -1 slower, 0 neither.
  int correction() const { return correction_; }

  // Playback (re)starts: a new span begins.
  void started();
  // A read played `frames` frames and left `levelAfter` buffered. At the end
  // of a span, returns how many of the buffered frames to skip (a backlog
  // that stayed far above the cushion for the whole span), else 0.
  std::int64_t played(std::int64_t frames, std::int64_t levelAfter);
  // The ring ran dry: the cushion grows and the calm stretch starts over.
  void underrun();

private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

  std::int64_t endSpan(std::int64_t lowest);

  JitterConfig config_;
  std::int64_t cushion_;
  int correction_ = 0;
  std::int64_t spanPlayed_ = 0;
  std::int64_t spanLowest_ = kNone;
  std::int64_t calmPlayed_ = 0;      // Frames since the last underrun or shrink.
  std::int64_t calmLowest_ = kNone;  // Lowest span level in that stretch.
};

}  // namespace tolly
