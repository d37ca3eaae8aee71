#pragma once

#include <cstdint>

namespace tolly {

// How the listening ring's consumer buffers and follows drift. All sizes are
// in frames (mono samples).
//
// The consumer keeps a cushion: playback (re)starts once that much is
// buffered, and the lowest level of each span of playback is steered toward
// it by playing slightly faster or slower. An underrun grows the cushion; a
// calm stretch whose lowest level left room to spare shrinks it again, a
// little at a time. So a steady stream is heard soon after it arrives and a
// jittery one gets the cushion it needs.
struct JitterConfig {
  std::int64_t prebufferFrames = 0;       // The cushion to start with.
  std::int64_t minPrebufferFrames = 0;    // The cushion never shrinks below this...
  std::int64_t maxPrebufferFrames = 0;    // ...nor grows above this.
  std::int64_t growFrames = 0;            // Added to the cushion at each underrun.
  std::int64_t shrinkFrames = 0;          // Taken off after a calm stretch with room.
  std::int64_t shrinkAfterFrames = 0;     // Frames played without an underrun before a shrink.
  std::int64_t spanFrames = 0;            // Playback whose lowest level steers the correction.
  std::int64_t maxLatencyFrames = 0;      // A span's lowest level this far above the cushion is cut back to it.
  std::int64_t highWaterSlackFrames = 0;  // A span's lowest level above cushion + this: play faster.
  std::int64_t lowWaterSlackFrames = 0;   // Below cushion - this: play slower.
  double correctionRatio = 0;             // Share of frames added or dropped while correcting.
  bool flushOnFull = false;               // A full ring also drops its backlog.

  // A cushion of 80 ms to start with, between 30 and 400 ms, growing by
  // 30 ms at an underrun and shrinking by 10 ms after 5 s of calm; spans of
  // 0.5 s, backlog above cushion + 150 ms cut, 10 ms of slack either way,
  // 1.5 % correction, flushing when full.
  static JitterConfig standard(int sampleRate);

  friend bool operator==(const JitterConfig&, const JitterConfig&) = default;
};

}  // namespace tolly
