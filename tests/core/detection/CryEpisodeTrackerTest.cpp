#include "core/detection/CryEpisodeTracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tolly {
namespace {

using Event = CryEpisodeTracker::Event;

CryEpisodeTracker tracker(Sensitivity s = Sensitivity::normal) {
  return CryEpisodeTracker(CryDetectionParams::forSensitivity(s));
}

// One window in a script: cry and voice confidences at time t, and what the
// tracker must answer.
struct Step {
  float cry;
  float voice;
  double t;
  std::optional<Event> want;
};

void play(CryEpisodeTracker& tr, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "window at " << s.t);
    EXPECT_EQ(tr.noteClassification(s.cry, s.voice, s.t), s.want);
  }
}

// Without levels every window is corroborated: the thresholds alone decide.
TEST(CryEpisodeTrackerTest, ThresholdsOfEachSensitivity) {
  for (Sensitivity s : allSensitivities) {
    SCOPED_TRACE(rawValue(s));
    const auto p = CryDetectionParams::forSensitivity(s);
    const float justBelow = -0.001f;
    {
      SCOPED_TRACE("high confidence opens at once");
      auto tr = tracker(s);
      play(tr, {{p.highConfidence + justBelow, 0, 10, std::nullopt},
                {p.highConfidence, 0, 10.1, Event::started(10.1, p.highConfidence)}});
      EXPECT_EQ(tr.cause(), EpisodeCause::cry);
    }
    {
      SCOPED_TRACE("two qualifying windows confirm each other");
      auto tr = tracker(s);
      play(tr, {{p.qualifyConfidence + justBelow, 0, 10, std::nullopt},
                {p.qualifyConfidence, 0, 10.25, std::nullopt},
                {p.qualifyConfidence, 0, 10.5, Event::started(10.5, p.qualifyConfidence)}});
    }
    {
      SCOPED_TRACE("confirmation must come within sustainWindow");
      auto tr = tracker(s);
      play(tr, {{p.qualifyConfidence, 0, 10, std::nullopt},
                {p.qualifyConfidence, 0, 10 + p.sustainWindow + 0.05, std::nullopt}});
      EXPECT_EQ(tr.pendingAt(), 10 + p.sustainWindow + 0.05);
    }
    {
      SCOPED_TRACE("voice needs two windows, even when very confident");
      auto tr = tracker(s);
      play(tr, {{0.1f, p.voiceQualifyConfidence + justBelow, 10, std::nullopt},
                {0.1f, 1.0f, 10.25, std::nullopt},
                {0.2f, p.voiceQualifyConfidence, 10.5, Event::started(10.5, 0.2f)}});
      EXPECT_EQ(tr.cause(), EpisodeCause::voice);
    }
  }
}

TEST(CryEpisodeTrackerTest, PendingWindowGaps) {
  auto tr = tracker();
  play(tr, {{0.61f, 0, 0.0, std::nullopt},
            {0.61f, 0, 0.1, std::nullopt},  // Too soon: the first stays pending.
            {0.61f, 0, 0.3, Event::started(0.3, 0.61f)}});

  auto expired = tracker();
  play(expired, {{0.61f, 0, 0.0, std::nullopt}, {0.61f, 0, 2.0, std::nullopt}});
  EXPECT_EQ(expired.pendingAt(), 2.0);
  EXPECT_FALSE(expired.crying());
}

TEST(CryEpisodeTrackerTest, LoudnessCorroboratesWindows) {
  const struct {
    float loudest;
    float confidence;
    bool opens;
  } cases[] = {
      {-75, 0.95f, false},  // Below the silence floor.
      {-75, 0.61f, false},  // Neither a loud room nor above floor + margin.
      {-65, 0.95f, true},
      {-65, 0.61f, true},  // Above floor + margin.
      {-35, 0.61f, true},  // A loud room, whatever the floor.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loudest << " dBFS at " << c.confidence);
    auto tr = tracker();
    tr.noteLevel(-80, 98);
    tr.noteLevel(-80, 99.9);
    tr.noteLevel(c.loudest, 100);
    EXPECT_NEAR(*tr.floorDB(), -79.9, 0.01);  // The floor rises only 1 dB/s.
    tr.noteClassification(c.confidence, 100);
    tr.noteClassification(c.confidence, 100.25);
    EXPECT_EQ(tr.crying(), c.opens);
  }
}

TEST(CryEpisodeTrackerTest, HoldAndLoudnessCap) {
  auto tr = tracker();
  tr.noteLevel(-60, 100);
  ASSERT_EQ(tr.noteClassification(0.9f, 100), Event::started(100, 0.9f));
  EXPECT_EQ(tr.advance(109.9), std::nullopt);

  // Loud sound at 105 s pushes the deadline to 115 s; loud sound going on to
  // 125 s stops at the cap, hold * capFactor after the last qualifying window.
  tr.noteLevel(-30, 105);
  EXPECT_EQ(tr.deadline(), 115);
  for (double t = 106; t <= 125; t += 1) tr.noteLevel(-30, t);
  EXPECT_EQ(tr.deadline(), 120);
  EXPECT_EQ(tr.advance(119.9), std::nullopt);
  EXPECT_EQ(tr.advance(121), Event::ended(120));  // The deadline, not the time asked.
  EXPECT_FALSE(tr.crying());
  EXPECT_EQ(tr.lastQualifyingAt(), 100);  // Still describes the episode that ended.
  EXPECT_EQ(tr.advance(130), std::nullopt);

  auto plain = tracker();
  plain.noteClassification(0.9f, 100);
  EXPECT_EQ(plain.advance(110), Event::ended(110));
}

TEST(CryEpisodeTrackerTest, EpisodeCauseFollowsTheWindows) {
  auto tr = tracker();
  play(tr, {{0.1f, 0.8f, 0, std::nullopt},
            {0.1f, 0.8f, 0.25, Event::started(0.25, 0.1f)},
            {0.1f, 0.8f, 5, std::nullopt}});  // Voice during voice extends it.
  EXPECT_EQ(tr.deadline(), 15);
  play(tr, {{0.7f, 0, 6, std::nullopt}});  // A cry makes it a cry episode, no new start.
  EXPECT_EQ(tr.cause(), EpisodeCause::cry);
  EXPECT_EQ(tr.episodes(), 1);
  play(tr, {{0.1f, 0.9f, 7, std::nullopt}});  // Voice extends, but it stays a cry.
  EXPECT_EQ(tr.cause(), EpisodeCause::cry);
  EXPECT_EQ(tr.deadline(), 17);
  EXPECT_EQ(tr.forceEnd(8), Event::ended(8));
  EXPECT_EQ(tr.forceEnd(9), std::nullopt);  // Idle.
}

TEST(CryEpisodeTrackerTest, VoiceDisabledNeverOpens) {
  auto p = CryDetectionParams::forSensitivity(Sensitivity::normal);
  p.voiceEnabled = false;
  CryEpisodeTracker tr(p);
  play(tr, {{0.1f, 0.9f, 0, std::nullopt}, {0.1f, 0.9f, 0.25, std::nullopt}});
  EXPECT_EQ(tr.voicePendingAt(), std::nullopt);
}

TEST(CryEpisodeTrackerTest, DropoutsNeverMoveTheFloor) {
  auto tr = tracker();
  tr.noteLevel(-50, 0);
  tr.noteLevel(-95, 1);
  tr.noteLevel(-200, 2);
  EXPECT_EQ(tr.floorDB(), -50);
  EXPECT_EQ(tr.floorAt(), 0);
  EXPECT_EQ(tr.levels().back(), (CryEpisodeTracker::Level{2, -120}));
  // Old levels go: nothing older than corroborationWindow + 0.5 s is kept.
  tr.noteLevel(-50, 3.5);
  EXPECT_EQ(tr.levels().front().t, 2);
}

}  // namespace
}  // namespace tolly
