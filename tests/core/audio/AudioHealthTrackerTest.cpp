/*
 * Drives AudioHealthTracker by hand with a manual clock, feeding it connection, packet, decode and
 * level events and reading the health it reports. The tests cover the time edges: no packets just
 * after 5 s, packets that never decode, five decode errors, 30 s of quiet, and a connection
 * without an audio track, which overrides everything else.
 */
#include "core/audio/AudioHealthTracker.h"
#include "core/model/ManualClock.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using Kind = AudioHealth::Kind;

class AudioHealthTrackerTest : public ::testing::Test {
protected:
  ManualClock clock;
  AudioHealthTracker tracker{AudioHealthPolicy{}, clock};
  Kind kind() const { return tracker.health().kind; }
};

TEST_F(AudioHealthTrackerTest, UnknownThenNoPacketsJustAfterFiveSeconds) {
  EXPECT_EQ(kind(), Kind::unknown);
  tracker.connectionOpened(true);
  clock.advance(5);
  EXPECT_EQ(kind(), Kind::unknown);
  // At exactly 5 s the state is still unknown; 0.01 s more is enough to tip it into noPackets.
  clock.advance(0.01);
  EXPECT_EQ(kind(), Kind::noPackets);
}

TEST_F(AudioHealthTrackerTest, PacketsThatNeverDecodeFailAfterFiveSeconds) {
  tracker.connectionOpened(true);
  for (int i = 0; i < 250; ++i) {  // 20 ms apart, 5 s in all.
    tracker.packetReceived();
    clock.advance(0.02);
  }
  tracker.packetReceived();
  EXPECT_NE(kind(), Kind::decodeFailing) << "exactly 5 s is still fine";
  clock.advance(0.02);
  tracker.packetReceived();
  EXPECT_EQ(tracker.health(), AudioHealth::decodeFailing("no sound decoded"));
}

TEST_F(AudioHealthTrackerTest, FiveDecodeErrorsCarryTheLastTextAndOneChunkClearsThem) {
  tracker.connectionOpened(true);
  tracker.packetReceived();
  // Five decode errors make it decodeFailing, and the reported text is the last error's.
  for (int i = 1; i <= 5; ++i) tracker.decodeFailed("decode error -" + std::to_string(i));
  EXPECT_EQ(tracker.health(), AudioHealth::decodeFailing("decode error -5"));
  // A single decoded chunk at -20 clears the failing state back to ok.
  tracker.pcmDecoded(-20);
  EXPECT_EQ(kind(), Kind::ok);
}

TEST_F(AudioHealthTrackerTest, QuietForThirtySecondsIsSilentAndALoudChunkResets) {
  tracker.connectionOpened(true);
  // Steps of 0.25 s keep the clock exact, so the 30 s edge is exact too.
  auto quietFor = [&](double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 4); ++i) {
      tracker.packetReceived();
      tracker.pcmDecoded(-90);
      clock.advance(0.25);
    }
  };
  // quietFor(29.75) runs 119 quarter-second steps. The packet that follows at 29.75 s is still ok,
  // and one more step puts the clock at exactly 30.0 after 120 steps.
  quietFor(29.75);
  tracker.packetReceived();
  tracker.pcmDecoded(-90);
  EXPECT_EQ(kind(), Kind::ok);
  clock.advance(0.25);
  tracker.packetReceived();
  EXPECT_EQ(kind(), Kind::silent);
  // One chunk at -60, louder than the -90 quiet, brings the state straight back to ok.
  tracker.pcmDecoded(-60);
  EXPECT_EQ(kind(), Kind::ok);
}

TEST_F(AudioHealthTrackerTest, NoTrackWhateverElseHappens) {
  // Opening without an audio track gives noTrack, and the packets, the errors and the time that
  // follow do not change it.
  tracker.connectionOpened(false);
  tracker.packetReceived();
  tracker.decodeFailed("x");
  clock.advance(100);
  EXPECT_EQ(kind(), Kind::noTrack);
}

}  // namespace
}  // namespace tolly
