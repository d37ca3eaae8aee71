#pragma once

#include <span>

namespace tolly {

// How much of a stretch of 16 kHz audio is voiced, and at what pitch: an
// infant's cry has a fundamental of roughly 300 to 600 Hz with strong
// harmonics, an adult's moan or groan mostly sits under 250 Hz, and
// breathing and panting are hardly periodic at all. YAMNet's labels confuse
// some of these with crying; the voice itself may tell them apart.
//
// The audio is cut into 32 ms frames; a frame counts when it is loud (within
// `loudWithinDb` of the loudest frame and above `quietestRms`), and a loud
// frame is voiced when its normalised autocorrelation reaches `voicedAt` at a
// lag of 75 to 1000 Hz. Each frame's mean is taken off first, so a DC offset
// is no sound. A plain value; any thread; about 0.05 ms of processor time
// for a second of audio.
struct VoicePitch {
  static constexpr int sampleRate = 16000;
  static constexpr float infantFromHz = 250;  // Voiced at this fundamental or above: child-like.
  static constexpr float voicedAt = 0.6f;
  static constexpr float loudWithinDb = 20;
  static constexpr float quietestRms = 0.001f;  // About -60 dBFS.

  int loudFrames = 0;
  float highShare = 0;  // Of the loud frames, those voiced at infantFromHz or above...
  float lowShare = 0;   // ...and those voiced below it.

  // Of the samples given (any length; a second is what the detector gives).
  // Samples that are not finite numbers make no frame loud.
  static VoicePitch of(std::span<const float> samples);

  friend bool operator==(const VoicePitch&, const VoicePitch&) = default;
};

}  // namespace tolly
