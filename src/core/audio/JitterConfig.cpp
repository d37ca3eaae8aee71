#include "core/audio/JitterConfig.h"

namespace tolly {

JitterConfig JitterConfig::standard(int sampleRate) {
  const auto frames = [sampleRate](double seconds) {
    return static_cast<std::int64_t>(seconds * sampleRate);
  };
  // What sits in the ring is heard that much later: 200 ms before playing
  // made live listening lag by almost a fifth of a second on a steady
  // stream. A short cushion that grows only when the stream proves jittery
  // keeps the delay down where it can be.
  JitterConfig c;
  c.prebufferFrames = frames(0.08);
  c.minPrebufferFrames = frames(0.03);
  c.maxPrebufferFrames = frames(0.4);
  c.growFrames = frames(0.03);
  c.shrinkFrames = frames(0.01);
  c.shrinkAfterFrames = frames(5.0);
  c.spanFrames = frames(0.5);
  c.maxLatencyFrames = frames(0.15);
  c.highWaterSlackFrames = frames(0.01);
  c.lowWaterSlackFrames = frames(0.01);
  c.correctionRatio = 0.015;
  c.flushOnFull = true;
  return c;
}

}  // namespace tolly
