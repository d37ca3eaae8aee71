#pragma once

#include "core/audio/RawAtomicFloat.h"
#include "core/audio/RawAtomicInt.h"
#include "core/audio/SPSCRingCore.h"

#include <cstdint>
#include <span>

namespace tolly {

// Everything the real-time render callback needs, shared with the control
// side through the atomics: the ring (16,384 samples, standard jitter at
// 16 kHz), the gain ramp, and what the callback reports back. `rng` belongs
// to the callback alone.
struct RenderShared {
  static constexpr int kSampleRate = 16000;
  static constexpr std::int64_t kRingCapacity = 16384;
  static constexpr double kRampSeconds = 0.015;
  static constexpr float kDitherAmplitude = 1.7e-5f;

  SPSCRingCore ring = SPSCRingCore::make(kRingCapacity, JitterConfig::standard(kSampleRate));
  RawAtomicFloat gainTarget{0};
  RawAtomicFloat gainCurrent{0};
  RawAtomicFloat outputLevelDB{-120};
  RawAtomicInt renderedFrames{0};
  std::uint32_t rng = 0x9E3779B9u;
  float rampStep = static_cast<float>(1.0 / (kRampSeconds * kSampleRate));  // 1/240
  float ditherAmplitude = kDitherAmplitude;
};

// The render callback: fills the first buffer with up to `frames` frames (at
// most `bufferFrames`) from the jitter buffer, ramps the gain toward its
// target per sample, adds a little dither while the gain is below 1, stores
// the buffer's level, and copies the result into the other buffers. Returns
// the frames rendered; none for a zero-frame request or no buffer. Real
// time: no allocation, lock or system call.
std::int64_t renderAudio(RenderShared& shared, std::span<float* const> buffers, std::int64_t bufferFrames,
                         std::int64_t frames);

}  // namespace tolly
