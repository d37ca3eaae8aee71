/*
 * Tests the detector that names a stream whose packets stopped while the other still flows, fed
 * arrival times in seconds. Its threshold is ten times the stream's usual packet spacing, held
 * between 10 s and 30 s. A stream never seen is never judged.
 */
#include "core/media/PacketStallDetector.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using Stream = PacketStallDetector::Stream;

TEST(PacketStallDetectorTest, AudioStoppingWhileVideoFlowsIsNamedAfterTenSeconds) {
  PacketStallDetector d;
  double t = 0;
  double audioStop = 0;
  // Five seconds of audio every 20 ms and video every 40 ms: 10 × 0.02 s is below the floor, so
  // the threshold is 10 s.
  for (int i = 0; i < 250; ++i, t += 0.02) {
    d.packet(Stream::audio, t);
    audioStop = t;
    if (i % 2 == 0) d.packet(Stream::video, t);
  }
  EXPECT_FALSE(d.stalled(t));
  for (; t < audioStop + 10; t += 0.04) d.packet(Stream::video, t);
  // 9.99 s after the last audio packet is still inside the 10 s threshold.
  EXPECT_FALSE(d.stalled(audioStop + 9.99));
  EXPECT_EQ(d.stalled(audioStop + 10.05), "audio stopped for 10 s while video flows");
}

TEST(PacketStallDetectorTest, NeverJudgesAStreamNeverSeen) {
  PacketStallDetector d;
  for (double t = 0; t < 5; t += 0.02) d.packet(Stream::audio, t);
  // Only audio was ever seen, so no stall is reported even a thousand seconds later.
  EXPECT_FALSE(d.stalled(1000));
}

TEST(PacketStallDetectorTest, ThresholdFollowsTheUsualSpacingWithinItsLimits) {
  PacketStallDetector d;
  d.packet(Stream::audio, 0);
  d.packet(Stream::audio, 2);  // A 2 s gap: 10 x 2 = 20 s.
  EXPECT_DOUBLE_EQ(d.threshold(Stream::audio), 20);
  d.packet(Stream::audio, 7);  // 5 s: capped at 30 s.
  EXPECT_DOUBLE_EQ(d.threshold(Stream::audio), 30);
  d.reset();
  // reset forgets the spacing and returns to the 10 s floor.
  EXPECT_DOUBLE_EQ(d.threshold(Stream::audio), 10);
}

}  // namespace
}  // namespace tolly
