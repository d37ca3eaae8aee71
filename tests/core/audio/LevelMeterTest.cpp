/*
 * Checks that LevelMeter turns a block of samples into RMS and peak levels in decibels, with a
 * floor of -120 dB for silence, empty input and very small amplitudes.
 */
#include "core/audio/LevelMeter.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolly {
namespace {

TEST(LevelMeterTest, LevelsInDecibelsWithAFloor) {
  const struct {
    const char* name;
    std::vector<float> samples;
    float rmsDB, peakDB;
  } cases[] = {
      {"empty", {}, -120, -120},
      {"digital silence", {0, 0, 0}, -120, -120},
      {"at the threshold", {1e-6f, -1e-6f}, -120, -120},
      {"full scale square", {1, -1, 1, -1}, 0, 0},
      {"half scale, one peak", {0.5f, 0, 0, 0}, -12.0412f, -6.0206f},
      {"negative peak counts", {-0.1f, 0.01f}, -22.9671f, -20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto levels = LevelMeter::levels(c.samples);
    EXPECT_NEAR(levels.rmsDB, c.rmsDB, 1e-3);
    EXPECT_NEAR(levels.peakDB, c.peakDB, 1e-3);
    // The single-value helpers must give exactly what levels() gives, not just a near value.
    EXPECT_EQ(LevelMeter::rmsDB(c.samples), levels.rmsDB);
    EXPECT_EQ(LevelMeter::peakDB(c.samples), levels.peakDB);
  }
  EXPECT_EQ(LevelMeter::dB(1e-7f), LevelMeter::floorDB);
  // 20 * log10(2e-6) is about -113.98, so amplitudes just above the floor are not clamped.
  EXPECT_NEAR(LevelMeter::dB(2e-6f), -113.98, 1e-2);
}

}  // namespace
}  // namespace tolly
