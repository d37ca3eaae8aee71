/*
 * Checks the detection parameters chosen for each sensitivity. It also checks that sensitivities
 * and episode causes convert to and from their raw strings, and how DetectorHealth values print
 * and compare.
 */
#include "core/detection/CryDetectionParams.h"
#include "core/detection/DetectorHealth.h"
#include "core/detection/EpisodeCause.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

TEST(CryDetectionParamsTest, NormalIsTheTunedSet) {
  // Positional initialiser in the struct's field order; every field must match for operator== to
  // pass.
  const CryDetectionParams normal{0.6f, 0.85f, 1.2, 0.2, 10.0, 2.0, 1.5, 10, -40, -70,
                                  1.0f, 10.0f, -90, 0.5f, true};
  EXPECT_EQ(CryDetectionParams::forSensitivity(Sensitivity::normal), normal);
}

TEST(CryDetectionParamsTest, HigherSensitivityIsMoreLenient) {
  const auto low = CryDetectionParams::forSensitivity(Sensitivity::low);
  const auto normal = CryDetectionParams::forSensitivity(Sensitivity::normal);
  const auto high = CryDetectionParams::forSensitivity(Sensitivity::high);
  // From low to high sensitivity, the qualifying and high-confidence thresholds, the floor margin
  // and the voice threshold all fall, while the sustain window grows from 1.0 s to 1.5 s.
  const struct {
    const CryDetectionParams& p;
    float qualify, highConf, margin, voice;
    double sustain;
  } cases[] = {
      {low, 0.70f, 0.90f, 12, 0.60f, 1.0},
      {normal, 0.60f, 0.85f, 10, 0.50f, 1.2},
      {high, 0.50f, 0.80f, 8, 0.45f, 1.5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.qualifyConfidence, c.qualify);
    EXPECT_EQ(c.p.highConfidence, c.highConf);
    EXPECT_EQ(c.p.floorMarginDB, c.margin);
    EXPECT_EQ(c.p.voiceQualifyConfidence, c.voice);
    EXPECT_EQ(c.p.sustainWindow, c.sustain);
    EXPECT_TRUE(c.p.voiceEnabled);
    // Shared by every sensitivity.
    EXPECT_EQ(c.p.hold, 10.0);
    EXPECT_EQ(c.p.loudRoomDB, -40);
  }
}

TEST(CryDetectionParamsTest, RawValuesAndLogForms) {
  // Every sensitivity round-trips through its raw string.
  for (Sensitivity s : allSensitivities) EXPECT_EQ(sensitivityFromRaw(rawValue(s)), s);
  EXPECT_EQ(sensitivityFromRaw("medium"), std::nullopt);
  // Parsing is case sensitive and rejects unknown names.
  EXPECT_EQ(sensitivityFromRaw("Normal"), std::nullopt);
  EXPECT_EQ(episodeCauseFromRaw("voice"), EpisodeCause::voice);
  EXPECT_EQ(episodeCauseFromRaw("talk"), std::nullopt);

  EXPECT_EQ(describe(DetectorHealth::restarting()), "restarting");
  // A stalled health prints its reason in quotes.
  EXPECT_EQ(describe(DetectorHealth::stalled("No results")), "stalled(\"No results\")");
  EXPECT_EQ(DetectorHealth::stalled("a"), DetectorHealth::stalled("a"));
  // Two stalled values are equal only when their reasons match.
  EXPECT_NE(DetectorHealth::stalled("a"), DetectorHealth::stalled("b"));
}

}  // namespace
}  // namespace tolly
