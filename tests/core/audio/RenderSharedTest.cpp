/*
 * Checks how renderAudio plays samples queued in a RenderShared ring. It ramps the gain sample by
 * sample toward gainTarget and adds dither so the output is never exactly zero. It copies the same
 * samples into every output buffer, and it publishes the output level and the count of rendered
 * frames through the shared atomics.
 */
#include "core/audio/RenderShared.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tolly {
namespace {

// Render state with `count` samples of `value` queued, already playing.
RenderShared queued(float value, std::int64_t count) {
  RenderShared shared;
  // One mono buffer whose size equals the number of frames asked for.
  std::vector<float> samples(static_cast<std::size_t>(count), value);
  shared.ring.write(samples.data(), count);
  return shared;
}

std::vector<float> render(RenderShared& shared, std::int64_t frames) {
  std::vector<float> out(static_cast<std::size_t>(frames));
  float* const buffers[] = {out.data()};
  // The third argument is the buffer's size and the fourth is the frames asked for; the call that
  // asks for 600 from a 512-sample buffer returns 512.
  renderAudio(shared, buffers, frames, frames);
  return out;
}

TEST(RenderSharedTest, GainRampsPerSampleOver15Milliseconds) {
  auto shared = queued(0.5f, 3200);
  shared.gainTarget.store(1);
  const auto out = render(shared, 512);
  // 1/240 per sample: full gain at the 240th sample, no step on the way.
  EXPECT_NEAR(out[0], 0.5 / 240, 2e-5);
  EXPECT_NEAR(out[119], 0.25, 2e-5);
  EXPECT_NEAR(out[239], 0.5, 1e-5);
  EXPECT_EQ(out[241], 0.5f);
  EXPECT_EQ(out[511], 0.5f);
  // No step between neighbours may be larger than one ramp increment plus a small tolerance.
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LE(std::fabs(out[i] - out[i - 1]), 0.5 / 240 + 4e-5);
  // gainCurrent keeps the ramp's end value, so the next render continues from full gain.
  EXPECT_EQ(shared.gainCurrent.load(), 1.0f);

  shared.gainTarget.store(0);
  const auto closing = render(shared, 512);
  // The closing ramp starts one step down from 1, at 239/240.
  EXPECT_NEAR(closing[0], 0.5 * 239 / 240, 2e-5);
  EXPECT_NEAR(closing[511], 0, 2e-5);
}

TEST(RenderSharedTest, ClosedSpeakerIsQuietButNeverDigitallySilent) {
  RenderShared shared;  // Nothing queued, gain 0: only dither.
  const auto out = render(shared, 1024);
  float peak = 0;
  for (float s : out) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.0f);
  EXPECT_LE(peak, shared.ditherAmplitude);
  EXPECT_EQ(shared.outputLevelDB.load(), -120.0f);  // The level is of the sound, not the dither.
  // The dither generator's state after rendering is not that constant.
  EXPECT_NE(shared.rng, 0x9E3779B9u);
}

TEST(RenderSharedTest, ReportsLevelAndFramesAndFillsEveryBuffer) {
  auto shared = queued(0.5f, 4000);
  shared.gainTarget.store(1);
  shared.gainCurrent.store(1);
  std::vector<float> first(600, 9.0f), second(600, 9.0f);
  float* const buffers[] = {first.data(), second.data()};

  EXPECT_EQ(renderAudio(shared, buffers, 512, 600), 512);  // Limited to the buffer's size.
  EXPECT_EQ(first[511], 0.5f);
  EXPECT_EQ(first[512], 9.0f);
  // Both buffers get the same 512 samples.
  EXPECT_EQ(std::vector<float>(second.begin(), second.begin() + 512),
            std::vector<float>(first.begin(), first.begin() + 512));
  // A constant 0.5 signal has an RMS of 0.5, which is about -6.02 dB.
  EXPECT_NEAR(shared.outputLevelDB.load(), 20 * std::log10(0.5), 1e-3);
  EXPECT_EQ(shared.renderedFrames.load(), 512);

  // Asking for zero frames, or passing no buffers, renders nothing and leaves renderedFrames
  // unchanged.
  EXPECT_EQ(renderAudio(shared, buffers, 512, 0), 0);
  EXPECT_EQ(renderAudio(shared, {}, 512, 256), 0);
  EXPECT_EQ(shared.renderedFrames.load(), 512);
}

}  // namespace
}  // namespace tolly
