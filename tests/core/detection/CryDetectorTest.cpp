#include "core/detection/CryDetector.h"
#include "support/AsyncTestContext.h"
#include "support/DetectionPrinters.h"
#include "support/FakeSoundClassifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace tolly {
namespace {

using test::AsyncTestContext;
using test::FakeSoundClassifiers;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Made = FakeSoundClassifiers::Made;

std::string fixed2(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// Answers every analysed chunk with one window ending at the chunk's end.
auto answering(float cry, float voice = 0) {
  return [cry, voice](Made& m, std::span<const float> samples, std::int64_t position) {
    m.answer(cry, position + static_cast<std::int64_t>(samples.size()), voice);
  };
}

class CryDetectorTest : public ::testing::Test {
protected:
  CryDetectorTest() { make(); }

  void make(CryDetector::Options options = {}) {
    // The clock belongs to the test context; the detector must not own it.
    std::shared_ptr<TollyClock> clock(std::shared_ptr<void>(), &t.clock);
    detector = CryDetector::create(
        classifiers.factory(), clock, t.context.get_executor(),
        [this](std::string line) { lines.push_back(std::move(line)); }, options);
  }

  // An 800-sample chunk completed at `hostTime`, as the audio decoder makes them.
  AudioChunk chunk(float db, double hostTime) {
    AudioChunk c;
    c.samples.assign(800, std::pow(10.0f, db / 20) * std::sqrt(2.0f));
    c.framePosition = 987654 + 800 * fedChunks++;  // The decoder's count, not the classifier's.
    c.hostTime = hostTime;
    c.rmsDB = db;
    c.peakDB = db + 3;
    return c;
  }

  // `seconds` of audio in real time: a chunk completes now, then 50 ms pass.
  void play(double seconds, float db = -30) {
    for (long i = std::lround(seconds / 0.05); i > 0; --i) {
      detector->feed(chunk(db, t.clock.now()));
      t.advance(0.05);
    }
  }

  int count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0;
    }));
  }

  template <typename T>
  std::vector<T> drain(Subscription<T>& sub) {
    std::vector<T> got;
    while (sub.backlog() > 0) got.push_back(*t.run(sub.next()));
    return got;
  }

  AsyncTestContext t;
  FakeSoundClassifiers classifiers;
  std::vector<std::string> lines;
  int fedChunks = 0;
  std::shared_ptr<CryDetector> detector;
};

TEST_F(CryDetectorTest, CryEpisodeStartsAndEndsOnTheAudioAxis) {
  auto cry = detector->cry();
  auto health = detector->health();
  const double firstChunkDone = t.clock.now();

  classifiers.answer = answering(0.9f);
  play(1.0);
  // The first window ends with the first chunk, whose hostTime marks its end.
  EXPECT_EQ(detector->currentCry().startedAt, firstChunkDone);
  EXPECT_TRUE(detector->isCrying());
  EXPECT_THAT(lines, Contains("cry episode started at " + fixed2(firstChunkDone) +
                              " conf 0.90 voice 0.00"));
  EXPECT_THAT(lines, Contains("classifier results flowing"));
  EXPECT_THAT(drain(health), ElementsAre(DetectorHealth::starting(), DetectorHealth::ok()));

  const double lastCry = *detector->currentCry().lastCryAt;
  classifiers.answer = answering(0.05f);
  play(10.5, -100);
  EXPECT_FALSE(detector->isCrying());
  EXPECT_THAT(lines, Contains("cry episode ended at " + fixed2(lastCry + 10)));
  EXPECT_EQ(detector->episodeCount(), 1);

  // One start, refreshes, one end: each change of the episode once, by one road.
  using Change = CryState::Change;
  const auto states = drain(cry);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], CryState{});
  EXPECT_EQ(states[1], (CryState{true, firstChunkDone, 0.9f, EpisodeCause::cry, 0.9f, Change::started, firstChunkDone}));
  for (std::size_t i = 2; i + 1 < states.size(); ++i) EXPECT_EQ(states[i].change, Change::refreshed) << i;
  EXPECT_EQ(states.back(), (CryState{false, lastCry, 0.05f, EpisodeCause::cry, 0.9f, Change::ended, firstChunkDone}));
}

TEST_F(CryDetectorTest, WindowsMapOntoChunkTimesThroughTheFrameMap) {
  // Audio time is its own axis: far from the clock's.
  for (double end : {5000.05, 5000.10, 5000.15}) detector->feed(chunk(-30, end));
  t.settle();
  auto& made = *classifiers.made.at(0);
  EXPECT_THAT(made.positions, ElementsAre(0, 800, 1600));  // The classifier's own count.

  const struct {
    std::int64_t endFrame;
    double t;
  } cases[] = {
      {800, 5000.05},    // End of the first chunk.
      {1200, 5000.075},  // Halfway through the second.
      {2400, 5000.15},   // End of the third.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endFrame);
    made.answer(0.9f, c.endFrame);
    ASSERT_TRUE(detector->currentCry().lastCryAt);
    EXPECT_NEAR(*detector->currentCry().lastCryAt, c.t, 1e-9);
  }
  const auto delivered = detector->resultsDelivered();
  made.answer(0.9f, -1);  // Before every chunk: ignored.
  EXPECT_EQ(detector->resultsDelivered(), delivered);
}

TEST_F(CryDetectorTest, ClassifierThatCannotBeBuiltStallsTheDetector) {
  const struct {
    const char* name;
    bool throws;
  } cases[] = {{"fails", false}, {"throws", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    classifiers = FakeSoundClassifiers();
    (c.throws ? classifiers.throwWith : classifiers.failWith) = "no model at /x";
    make();
    auto health = detector->health();
    const auto stalled = DetectorHealth::stalled("Sound analysis unavailable: no model at /x");

    play(0.5);
    EXPECT_EQ(detector->currentHealth(), stalled);
    EXPECT_THAT(lines, ElementsAre("classifier build failed: no model at /x",
                                   "detector health -> stalled(\"Sound analysis unavailable: "
                                   "no model at /x\")"));

    // Retried every 10 s; the same failure says nothing new.
    play(10);
    EXPECT_EQ(classifiers.attempts, 2);
    EXPECT_EQ(lines.size(), 2u);

    classifiers.failWith.reset();
    classifiers.throwWith.reset();
    classifiers.answer = answering(0.1f);
    play(10);
    EXPECT_EQ(detector->currentHealth(), DetectorHealth::ok());
    EXPECT_THAT(drain(health),
                ElementsAre(DetectorHealth::starting(), stalled, DetectorHealth::ok()));
  }
}

TEST_F(CryDetectorTest, SilentClassifierIsRebuiltThenReportedStalled) {
  play(10.5);
  EXPECT_THAT(lines, Contains("classifier silent while PCM flows: rebuilding"));
  EXPECT_THAT(lines, Contains("detector health -> restarting"));
  ASSERT_EQ(classifiers.made.size(), 2u);
  EXPECT_FALSE(classifiers.made[0]->alive);

  play(10);
  EXPECT_THAT(lines, Contains("classifier stalled (No results from sound analysis): "
                              "Smart fails safe open"));
  EXPECT_EQ(detector->currentHealth(),
            DetectorHealth::stalled(ClassifierWatchdog::noResultsReason));

  // The replaced classifier is not listened to; the current one is.
  classifiers.made[0]->answer(0.9f, 800);
  EXPECT_EQ(detector->resultsDelivered(), 0);
  classifiers.made[1]->answer(0.1f, classifiers.made[1]->positions.back() + 800);
  EXPECT_EQ(detector->currentHealth(), DetectorHealth::ok());
  EXPECT_THAT(lines, Contains("classifier results flowing"));
}

TEST_F(CryDetectorTest, ClassifierErrorsAreCountedPacedAndRebuilt) {
  classifiers.answer = [](Made& m, std::span<const float>, std::int64_t) { m.onError("boom"); };
  play(1);
  EXPECT_EQ(lines.at(0), "classifier error: boom; rebuilding");
  EXPECT_EQ(classifiers.made.size(), 2u);  // Rebuilt at the next chunk.
  EXPECT_EQ(detector->classifierErrorCount(), 20);

  play(2.5);  // Errors for 3 s without a result: the watchdog rebuilds too.
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("classifier failing ("),
                                    EndsWith(" errors, no results): rebuilding"))));
  EXPECT_EQ(detector->currentHealth(), DetectorHealth::restarting());

  play(28);  // The error lines come at most every 30 s.
  EXPECT_EQ(count("classifier error"), 2);
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("classifier errors: "),
                                    HasSubstr(" since last report, last: boom"))));

  classifiers.answer = answering(0.1f);
  play(0.1);
  EXPECT_THAT(lines, Contains(StartsWith("classifier answering again after ")));
  EXPECT_EQ(detector->currentHealth(), DetectorHealth::ok());
}

TEST_F(CryDetectorTest, FullBacklogDropsTheOldestWaitingChunk) {
  // The worker does not run until the test lets the context run.
  for (int i = 0; i < 40; ++i) detector->feed(chunk(-30, 2000 + 0.05 * i));
  EXPECT_EQ(detector->droppedChunkCount(), 10);
  EXPECT_THAT(lines, ElementsAre("detector backlog: dropped 1 chunks so far"));

  for (int i = 40; i < 130; ++i) detector->feed(chunk(-30, 2000 + 0.05 * i));
  EXPECT_EQ(detector->droppedChunkCount(), 100);
  EXPECT_THAT(lines, ElementsAre("detector backlog: dropped 1 chunks so far",
                                 "detector backlog: dropped 100 chunks so far"));

  t.settle();
  EXPECT_EQ(classifiers.made.at(0)->positions.size(), 30u);  // Only the newest 30.
}

TEST_F(CryDetectorTest, EpisodeEndsWhenTheFeedStops) {
  const struct {
    double quietAudio;  // Non-qualifying audio after the cry, before the feed stops.
    double endsAfter;   // max(2 s, hold left when the feed stops)
  } cases[] = {{0, 10}, {8.5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quietAudio);
    lines.clear();
    make();
    classifiers.answer = answering(0.9f);
    play(0.5);
    classifiers.answer = answering(0.1f);
    play(c.quietAudio);
    ASSERT_TRUE(detector->isCrying());

    t.advance(c.endsAfter - 1);
    EXPECT_TRUE(detector->isCrying());
    t.advance(2);
    EXPECT_FALSE(detector->isCrying());
    EXPECT_FALSE(detector->currentCry().crying);
    EXPECT_EQ(count("cry episode ended (feed stopped)"), 1);
  }
}

TEST_F(CryDetectorTest, ResetForgetsTheEpisodeAndTheOldClassifier) {
  classifiers.answer = answering(0.9f);
  play(0.5);
  auto health = detector->health();
  classifiers.answer = nullptr;

  detector->reset();
  EXPECT_THAT(lines, Contains("cry episode ended (reset)"));
  EXPECT_EQ(detector->currentCry(), CryState{});
  EXPECT_THAT(drain(health), ElementsAre(DetectorHealth::ok(), DetectorHealth::starting()));

  // Windows of the old classifier describe the old stream: ignored before and
  // after the rebuild.
  const auto old = classifiers.made.at(0);
  const auto delivered = detector->resultsDelivered();
  old->answer(0.9f, 8000);
  play(0.1);
  ASSERT_EQ(classifiers.made.size(), 2u);
  EXPECT_FALSE(old->alive);
  old->answer(0.9f, 8800);
  EXPECT_EQ(detector->resultsDelivered(), delivered);
  EXPECT_FALSE(detector->isCrying());

  classifiers.latest().answer(0.9f, 800);
  EXPECT_TRUE(detector->isCrying());
}

TEST_F(CryDetectorTest, VoiceEpisodesFollowTheTalkingSwitch) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    lines.clear();
    make();
    detector->setVoiceEnabled(enabled);
    detector->setVoiceEnabled(enabled);
    EXPECT_EQ(count("open for talking"), enabled ? 0 : 1);  // Only changes are logged.

    classifiers.answer = answering(0.1f, 0.8f);
    play(1);
    EXPECT_EQ(detector->isCrying(), enabled);
    EXPECT_EQ(count("voice episode started at "), enabled ? 1 : 0);
    if (!enabled) continue;
    EXPECT_EQ(detector->currentCry().cause, EpisodeCause::voice);
    // What is heard is talking: its confidence, not the cry confidence of about 0.
    EXPECT_FLOAT_EQ(detector->currentCry().qualifyingConfidence, 0.8f);
    EXPECT_FLOAT_EQ(detector->currentCry().confidence, 0.1f);

    classifiers.answer = answering(0.7f);
    play(0.1);
    EXPECT_EQ(detector->currentCry().cause, EpisodeCause::cry);
    EXPECT_FLOAT_EQ(detector->currentCry().qualifyingConfidence, 0.7f);
    EXPECT_THAT(lines, Contains("episode now crying (was voice)"));
    EXPECT_EQ(detector->episodeCount(), 1);
  }
}

TEST_F(CryDetectorTest, BackgroundDefersRebuildsUntilForeground) {
  play(0.1);
  ASSERT_EQ(classifiers.made.size(), 1u);
  detector->setBackgrounded(true);
  detector->setBackgrounded(true);
  EXPECT_THAT(lines, ElementsAre("detector: app in background, analyzer rebuilds wait for "
                                 "foreground"));

  play(10.5);  // Silent classifier: a rebuild is due but waits; the old one keeps running.
  EXPECT_THAT(lines, Contains("classifier silent while PCM flows: rebuilding (deferred until "
                              "foreground)"));
  EXPECT_EQ(count("analyzer rebuild deferred: app in background"), 1);
  EXPECT_EQ(classifiers.made.size(), 1u);

  detector->setBackgrounded(false);
  EXPECT_THAT(lines, Contains("detector: app in foreground, rebuilding analyzer (0 errors since "
                              "last result)"));
  play(0.1);
  EXPECT_EQ(classifiers.made.size(), 2u);
}

TEST_F(CryDetectorTest, ReleasingTheDetectorEndsItsWork) {
  classifiers.answer = answering(0.9f);
  play(0.2);
  for (int i = 0; i < 5; ++i) detector->feed(chunk(-30, t.clock.now()));  // Queued, not run.
  const auto made = classifiers.made.at(0);

  std::weak_ptr<CryDetector> weak = detector;
  detector.reset();
  EXPECT_TRUE(weak.expired());  // Queued work and callbacks hold it weakly.
  t.settle();
  EXPECT_FALSE(made->alive);  // Destroyed on the analysis queue.

  const auto before = lines.size();
  t.advance(30);
  made->answer(0.9f, 800);
  EXPECT_EQ(lines.size(), before);
  EXPECT_EQ(t.clock.pendingCount(), 0);  // The tick timer is gone too.
}

}  // namespace
}  // namespace tolly
