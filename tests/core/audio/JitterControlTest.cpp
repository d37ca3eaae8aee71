#include "core/audio/JitterControl.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

// 16 kHz defaults: cushion 1280 to start, 480...6400, +480 at an underrun,
// -160 after 80,000 calm frames; spans of 8000 frames; slack 160 either way;
// a span whose lowest level stays 2400 above the cushion is cut back.
const JitterConfig kStandard = JitterConfig::standard(16000);

// Plays `frames` in reads of 512, each leaving `level` buffered; returns
// what the last read asked to skip.
std::int64_t play(JitterControl& control, std::int64_t frames, std::int64_t level) {
  std::int64_t skip = 0;
  for (std::int64_t done = 0; done < frames; done += 512) skip = control.played(512, level);
  return skip;
}

TEST(JitterControlTest, UnderrunsGrowTheCushionUpToItsCeiling) {
  JitterControl control(kStandard);
  EXPECT_EQ(control.cushion(), 1280);
  control.underrun();
  EXPECT_EQ(control.cushion(), 1760);
  for (int i = 0; i < 20; ++i) control.underrun();
  EXPECT_EQ(control.cushion(), 6400);
}

TEST(JitterControlTest, ACalmStreamShrinksTheCushionSlowlyToItsFloor) {
  JitterControl control(kStandard);
  control.started();
  // A steady stream whose level never dips below the cushion.
  play(control, 79'872, 1280);
  EXPECT_EQ(control.cushion(), 1280) << "not before 5 s of calm";
  play(control, 8192, 1280);
  EXPECT_EQ(control.cushion(), 1120);
  for (int i = 0; i < 20; ++i) play(control, 88'064, control.cushion());
  EXPECT_EQ(control.cushion(), 480);
}

TEST(JitterControlTest, ACushionAJitteryStreamNeedsIsKept) {
  JitterControl control(kStandard);
  control.underrun();  // 1760.
  control.started();
  // Once a span, a late chunk took the level down to 300: a smaller cushion
  // would have run dry.
  for (int span = 0; span < 40; ++span) {
    play(control, 7680, 1760);
    control.played(512, 300);
  }
  EXPECT_EQ(control.cushion(), 1760);
  // Once the dips stop, it shrinks again.
  play(control, 88'064, 1760);
  EXPECT_EQ(control.cushion(), 1600);
}

TEST(JitterControlTest, EachSpansLowestLevelSteersTheNextSpan) {
  const struct {
    const char* name;
    std::int64_t lowest;
    int correction;
  } cases[] = {
      {"well above the cushion plays faster", 1441, 1},
      {"within the slack above", 1440, 0},
      {"within the slack below", 1120, 0},
      {"well below the cushion plays slower", 1119, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterControl control(kStandard);
    control.started();
    play(control, 7680, 3000);  // A high level early in the span does not count...
    EXPECT_EQ(control.correction(), 0) << "decided only at the span's end";
    control.played(512, c.lowest);  // ...its lowest does.
    EXPECT_EQ(control.correction(), c.correction);
  }
}

TEST(JitterControlTest, OnlyABacklogThatLastsAWholeSpanIsCut) {
  JitterControl control(kStandard);
  control.started();
  // A burst of late chunks arriving together: high for most of a span.
  play(control, 7680, 6000);
  EXPECT_EQ(control.played(512, 1280), 0);
  // A stalled sound server let the camera's audio pile up for a whole span.
  play(control, 7680, 6000);
  EXPECT_EQ(control.played(512, 3681), 3681 - 1280);
  EXPECT_EQ(control.correction(), 0) << "cut back to the cushion, not also squeezed";
  play(control, 7680, 6000);
  EXPECT_EQ(control.played(512, 3680), 0) << "2400 above is still kept";
}

}  // namespace
}  // namespace tolly
