/*
 * Checks VoicePitch::of on one second of synthetic audio (16000 samples): harmonic voices at
 * infant and adult pitches must land in the high or low share of the loud frames, while noise,
 * silence, offsets and NaN must not. A second test covers input too short to hold a single frame.
 */
#include "core/detection/yamnet/VoicePitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace tolly {
namespace {

constexpr float kPi = 3.14159265f;

// A voice at `hz` with five harmonics falling off, a slow vibrato (no voice
// holds a pitch exactly) and, when `units` is set, cry units of 0.6 s
// between breaths of 0.3 s.
float voice(std::size_t i, float hz, bool units) {
  const float t = static_cast<float>(i) / VoicePitch::sampleRate;
  // A 5 Hz vibrato shifts the time by up to 4 ms, so the pitch wanders slightly around hz.
  const float phase = 2 * kPi * hz * (t + 0.004f * std::sin(2 * kPi * 5 * t));
  float x = 0;
  // Harmonics 1 to 5 at amplitude 1/k, summed into a sawtooth-like wave.
  for (int k = 1; k <= 5; ++k) x += std::sin(static_cast<float>(k) * phase) / static_cast<float>(k);
  // In each 0.9 s cycle the last 0.3 s is silent, e.g. t = 0.7 falls in a breath and t = 0.5 in a
  // cry unit.
  const bool breath = units && std::fmod(t, 0.9f) >= 0.6f;
  return breath ? 0.0f : 0.3f * x;
}

TEST(VoicePitchTest, TellsAnInfantsPitchFromAnAdultsNoiseAndSilence) {
  std::mt19937 random(11);
  std::normal_distribution<float> gauss(0.0f, 0.2f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto clip = [](float x) { return std::clamp(x, -1.0f, 1.0f); };
  // Each signal states whether any frame is loud, and the least or most share of loud frames it
  // may show as high or low pitch.
  const struct {
    const char* name;
    std::function<float(std::size_t)> sample;
    bool loud;         // Any frame counts.
    float highAtLeast, lowAtLeast, eitherAtMost;  // Shares of the loud frames.
  } kSignals[] = {
      {"400 Hz harmonic cry-like tone", [](std::size_t i) { return voice(i, 400, false); }, true, 0.9f, 0, 1},
      {"550 Hz cry units and breaths", [](std::size_t i) { return voice(i, 550, true); }, true, 0.9f, 0, 1},
      {"400 Hz tone clipped", [&](std::size_t i) { return clip(8 * voice(i, 400, false)); }, true, 0.9f, 0, 1},
      {"150 Hz harmonic adult voice", [](std::size_t i) { return voice(i, 150, false); }, true, 0, 0.9f, 1},
      {"110 Hz voice on a DC offset", [](std::size_t i) { return 0.5f + voice(i, 110, false); }, true, 0, 0.9f, 1},
      {"white noise", [&](std::size_t) { return gauss(random); }, true, 0, 0, 0.1f},
      {"digital silence", [](std::size_t) { return 0.0f; }, false, 0, 0, 0},
      {"constant offset", [](std::size_t) { return 0.25f; }, false, 0, 0, 0},
      {"room hiss at -70 dBFS", [&](std::size_t) { return 0.0015f * gauss(random); }, false, 0, 0, 0},
      {"NaN in every frame", [nan](std::size_t i) { return i % 100 ? 0.3f : nan; }, false, 0, 0, 0},
  };
  for (const auto& s : kSignals) {
    SCOPED_TRACE(s.name);
    std::vector<float> audio(16000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = s.sample(i);
    const auto p = VoicePitch::of(audio);
    EXPECT_EQ(p.loudFrames > 0, s.loud) << p.loudFrames;
    EXPECT_GE(p.highShare, s.highAtLeast);
    EXPECT_GE(p.lowShare, s.lowAtLeast);
    EXPECT_LE(std::max(p.highShare, p.lowShare), s.eitherAtMost);
    // High and low shares together can never exceed 1, so no frame is counted as both.
    EXPECT_LE(p.highShare + p.lowShare, 1.0f);
  }
}

TEST(VoicePitchTest, TooLittleAudioForAFrameIsNoVoice) {
  // Empty input yields a default-constructed VoicePitch.
  EXPECT_EQ(VoicePitch::of({}), VoicePitch{});
  // The 300 samples are overwritten with a loud 400 Hz tone, so zero loud frames shows that the
  // length alone decides.
  std::vector<float> short_(300, 0.3f);
  for (std::size_t i = 0; i < short_.size(); ++i) short_[i] = voice(i, 400, false);
  EXPECT_EQ(VoicePitch::of(short_).loudFrames, 0);
}

}  // namespace
}  // namespace tolly
