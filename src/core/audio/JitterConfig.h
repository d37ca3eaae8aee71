#pragma once

#include <cstdint>

namespace tolly {

// How the listening ring's consumer buffers and follows drift. All sizes are
// in frames (mono samples).
struct JitterConfig {
  std::int64_t prebufferFrames = 0;       // Buffered before playback (re)starts.
  std::int64_t maxLatencyFrames = 0;      // Above this, cut back to prebufferFrames.
  std::int64_t highWaterSlackFrames = 0;  // Above prebuffer + this, play faster.
  std::int64_t lowWaterSlackFrames = 0;   // Below prebuffer - this, play slower.
  double correctionRatio = 0;             // Share of frames added or dropped while correcting.
  bool flushOnFull = false;               // A full ring also drops its backlog.

  // 0.2 s of prebuffer, 0.5 s at most, slack of 0.05 s above and 0.1 s below,
  // 1.5 % correction, flushing when full.
  static JitterConfig standard(int sampleRate);

  friend bool operator==(const JitterConfig&, const JitterConfig&) = default;
};

}  // namespace tolly
