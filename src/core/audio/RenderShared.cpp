#include "core/audio/RenderShared.h"

#include "core/audio/LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolly {

std::int64_t renderAudio(RenderShared& shared, std::span<float* const> buffers, std::int64_t bufferFrames,
                         std::int64_t frames) {
  if (frames <= 0 || buffers.empty() || buffers[0] == nullptr) return 0;
  const std::int64_t n = std::min(frames, bufferFrames);
  if (n <= 0) return 0;
  float* out = buffers[0];
  shared.ring.readJitter(out, n);

  const float target = shared.gainTarget.load();
  const float step = shared.rampStep;
  const float dither = shared.ditherAmplitude;
  float gain = shared.gainCurrent.load();
  std::uint32_t x = shared.rng;
  double sum = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    // Per-sample ramp: a gain jump would be heard as a click.
    if (gain < target) gain = std::min(target, gain + step);
    else if (gain > target) gain = std::max(target, gain - step);
    const float gained = out[i] * gain;
    sum += static_cast<double>(gained) * gained;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const float noise = static_cast<float>(static_cast<std::int32_t>(x)) * 0x1p-31f;
    // Keeps a closed speaker from being digitally silent, which some sinks
    // answer by suspending and then clicking when sound resumes.
    out[i] = gained + noise * dither * (1.0f - gain);
  }
  shared.gainCurrent.store(gain);
  shared.rng = x;
  shared.outputLevelDB.store(LevelMeter::dB(static_cast<float>(std::sqrt(sum / static_cast<double>(n)))));
  shared.renderedFrames.add(n);
  for (std::size_t b = 1; b < buffers.size(); ++b) {
    if (buffers[b] != nullptr) std::memcpy(buffers[b], out, static_cast<std::size_t>(n) * sizeof(float));
  }
  return n;
}

}  // namespace tolly
