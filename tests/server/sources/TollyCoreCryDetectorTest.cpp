#include "server/sources/TollyCoreCryDetector.h"

#include "core/diagnostics/FlightRecorder.h"
#include "support/AsyncTestContext.h"
#include "support/FakeSoundClassifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tolly {
namespace {

using test::AsyncTestContext;
using test::FakeSoundClassifiers;

TEST(TollyCoreCryDetectorTest, FollowsTheVoiceSwitchAtTheNextChunkAndLogsUnderTheCamera) {
  AsyncTestContext t;
  FakeSoundClassifiers classifiers;
  auto settings = std::make_shared<DetectorSettings>(true);
  const UUID camera = UUID::random();
  FlightRecorder flight(100, std::shared_ptr<TollyClock>(std::shared_ptr<void>(), &t.clock));
  TollyCoreCryDetector detector(camera, classifiers.factory(),
                                std::shared_ptr<TollyClock>(std::shared_ptr<void>(), &t.clock),
                                t.context.get_executor(), settings, flight);
  EXPECT_TRUE(detector.engine().voiceEnabled());

  settings->setVoiceOpensEpisode(false);
  EXPECT_TRUE(detector.engine().voiceEnabled());  // Not before audio arrives.
  AudioChunk chunk;
  chunk.samples.assign(800, 0.0f);
  chunk.hostTime = t.clock.now();
  detector.feed(chunk);
  EXPECT_FALSE(detector.engine().voiceEnabled());
  t.settle();

  const auto entries = flight.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const FlightRecorder::Entry& e) {
    return e.camera == camera && e.event == "open for talking off";
  }));
}

}  // namespace
}  // namespace tolly
