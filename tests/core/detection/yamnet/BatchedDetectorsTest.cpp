// Cry detectors of several cameras over one shared YAMNet model, whose
// classifying thread batches their windows: what the watchdog of each sees.

#include "core/detection/CryDetector.h"
#include "core/detection/yamnet/YamnetSoundClassifier.h"
#include "support/AsyncTestContext.h"
#include "support/BatchGate.h"
#include "support/DetectionPrinters.h"
#include "support/Eventually.h"
#include "support/TestData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolly {
namespace {

using test::AsyncTestContext;
using ::testing::Contains;
using ::testing::HasSubstr;

class BatchedDetectorsTest : public ::testing::Test {
protected:
  static constexpr int kCameras = 3;

  BatchedDetectorsTest() {
    auto model = std::make_shared<SharedYamnetModel>(YamnetModel::load(test::yamnetModelPath()),
                                                     SharedYamnetModel::Report{}, 2400, gate.hook());
    SoundClassifierFactory factory;
    factory.make = [model](SoundClassifierFactory::OnResult onResult,
                           SoundClassifierFactory::OnError) -> SoundClassifierFactory::Made {
      return std::make_unique<YamnetSoundClassifier>(model, YamnetCalibration::fitted(), std::move(onResult));
    };
    std::shared_ptr<TollyClock> clock(std::shared_ptr<void>(), &t.clock);
    for (int c = 0; c < kCameras; ++c) {
      detectors.push_back(CryDetector::create(factory, clock, t.context.get_executor(), [this, c](std::string line) {
        std::lock_guard lock(mutex);
        lines[c].push_back(std::move(line));
      }));
    }
  }

  // `seconds` of a quiet hum on every camera: a chunk each completes now, then 50 ms pass.
  void play(double seconds) {
    for (long i = std::lround(seconds / 0.05); i > 0; --i) {
      for (auto& d : detectors) {
        AudioChunk chunk;
        for (int k = 0; k < 800; ++k)
          chunk.samples.push_back(0.01f * std::sin(0.3f * static_cast<float>(fed * 800 + k)));
        chunk.hostTime = t.clock.now();
        chunk.rmsDB = -43;
        d->feed(std::move(chunk));
      }
      ++fed;
      t.advance(0.05);
    }
  }

  // Runs the detectors' queues until every camera has logged `line`, or 30 s
  // of real time pass (the classifying thread is real).
  ::testing::AssertionResult waitForEveryCamera(const std::string& line) {
    return test::eventually(
        [&] {
          t.settle();
          std::lock_guard lock(mutex);
          bool all = true;
          for (const auto& l : lines) all = all && std::find(l.begin(), l.end(), line) != l.end();
          return all;
        },
        std::chrono::seconds(30), "every camera to log \"" + line + "\"", std::chrono::milliseconds(5));
  }

  AsyncTestContext t;
  test::BatchGate gate;
  std::vector<std::shared_ptr<CryDetector>> detectors;
  std::mutex mutex;  // Guards lines.
  std::vector<std::string> lines[kCameras];
  long fed = 0;
};

// A stuck batch stalls every camera whose window is in it or behind it, and
// each one says so itself; when the batch ends, each hears its results again.
TEST_F(BatchedDetectorsTest, AStuckBatchStallsEveryCameraInItAndEachSaysSo) {
  play(1.0);
  ASSERT_TRUE(gate.waitForBatches(1)) << "no window reached the model";
  play(25.0);
  for (int c = 0; c < kCameras; ++c) {
    SCOPED_TRACE("camera " + std::to_string(c));
    std::lock_guard lock(mutex);
    EXPECT_THAT(lines[c], Contains("classifier silent while PCM flows: rebuilding"));
    EXPECT_THAT(lines[c], Contains(HasSubstr("classifier stalled (No results from sound analysis)")));
    EXPECT_EQ(detectors[static_cast<std::size_t>(c)]->currentHealth(),
              DetectorHealth::stalled(ClassifierWatchdog::noResultsReason));
  }
  gate.open();
  EXPECT_TRUE(waitForEveryCamera("classifier results flowing"));
  for (auto& d : detectors) EXPECT_EQ(d->currentHealth(), DetectorHealth::ok());
}

}  // namespace
}  // namespace tolly
