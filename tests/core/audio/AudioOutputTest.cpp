/*
 * Tests AudioOutput over a ScriptedEngine that stands in for the platform engine. The test scripts
 * start failures, stops the engine, fires configuration changes and pulls frames as the render
 * callback would. The fixture's async context supplies the clock and the control executor, so
 * advancing time runs the health checks and restarts. A FlightRecorder captures each logged event
 * so tests can compare the exact sequence. The tests cover start and stop, the 2 s retry, failures
 * logged once, the health stream, source switching and gain.
 */
#include "core/audio/AudioOutput.h"

#include "core/audio/AudioEngineError.h"
#include "core/diagnostics/FlightRecorder.h"
#include "support/AsyncTestContext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace tolly {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An engine whose start() succeeds or fails as the test scripts it, and
// which the test can stop or reconfigure as the platform would.
class ScriptedEngine final : public AudioEngine {
public:
  void attach(PullCallback pull) override { pull_ = std::move(pull); }
  void setConfigurationChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
  // Every call counts as a start. If a scripted failure is queued, it is taken off the front and
  // thrown, leaving running as it was; otherwise the engine runs.
  void start() override {
    ++starts;
    if (!failures.empty()) {
      const std::string why = failures.front();
      failures.pop_front();
      throw AudioEngineError(why);
    }
    running = true;
  }
  bool isRunning() const override { return running; }
  void stop() override { running = false; }

  // Calls the handler on the test's thread, the way the platform would call it on its own thread.
  void configurationChanged() { if (handler_) handler_(); }
  // Fills one float per frame through the attached callback; calling this before attach calls an
  // empty function.
  std::vector<float> pull(std::int64_t frames) {
    std::vector<float> out(static_cast<std::size_t>(frames));
    pull_(out.data(), frames);
    return out;
  }

  std::deque<std::string> failures;  // Reasons for the next starts to fail.
  bool running = false;
  int starts = 0;

private:
  PullCallback pull_;
  std::function<void()> handler_;
};

const UUID kNursery = *UUID::parse("1234ABCD-0000-4000-8000-000000000001");
const UUID kKitchen = *UUID::parse("5678EF01-0000-4000-8000-000000000002");

// Each chunk holds 800 samples, so an accepted chunk moves the ring's writeIndex by exactly 800.
AudioChunk chunk(float value) {
  AudioChunk c;
  c.samples.assign(800, value);
  return c;
}

class AudioOutputTest : public ::testing::Test {
protected:
  AudioOutputTest() {
    auto scripted = std::make_unique<ScriptedEngine>();
    engine = scripted.get();
    output = std::make_unique<AudioOutput>(std::move(scripted), async.clock, async.context.get_executor(), true,
                                           &recorder);
  }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : recorder.entries()) out.push_back(e.event);
    return out;
  }
  void clearEvents() { recorder.clear(); }
  void advance(double seconds) { async.advance(seconds); }
  OutputHealth health() { return output->currentHealth(); }

  test::AsyncTestContext async;
  FlightRecorder recorder{100};
  ScriptedEngine* engine = nullptr;
  std::unique_ptr<AudioOutput> output;
};

TEST_F(AudioOutputTest, StartRunsTheEngineAndStopStopsIt) {
  EXPECT_EQ(health(), OutputHealth::stopped());
  output->start();
  EXPECT_TRUE(engine->running);
  EXPECT_EQ(health(), OutputHealth::running());
  output->stop();
  EXPECT_FALSE(engine->running);
  EXPECT_EQ(health(), OutputHealth::stopped());
  EXPECT_THAT(events(), ElementsAre("audio output started", "audio output stopped"));

  // Five health-check periods pass, and the start count stays at 1.
  advance(10);  // No health check restarts a stopped output.
  EXPECT_FALSE(engine->running);
  EXPECT_EQ(engine->starts, 1);
}

TEST_F(AudioOutputTest, FailedStartIsReportedAndRetriedEveryTwoSeconds) {
  // Two queued failures: the first start throws, the 2 s check fails again, and the 4 s check
  // succeeds.
  engine->failures = {"No such entity", "No such entity"};
  EXPECT_THROW(output->start(), AudioEngineError);
  EXPECT_EQ(health(), OutputHealth::failed("Audio could not start: No such entity"));
  EXPECT_THAT(events(), ElementsAre("audio output start failed: No such entity"));
  clearEvents();

  // Nothing is retried at 1.5 s; the second start comes at 2 s.
  advance(1.5);
  EXPECT_EQ(engine->starts, 1);
  advance(0.5);
  EXPECT_EQ(engine->starts, 2);
  EXPECT_EQ(health(), OutputHealth::failed("Audio stopped and could not restart: No such entity"));
  // The third start succeeds at 4 s, and the log records that the output is running again.
  advance(2);
  EXPECT_EQ(health(), OutputHealth::running());
  EXPECT_THAT(events(),
              ElementsAre("audio restart failed (health check found engine stopped): No such entity",
                          "audio output running again (health check found engine stopped)"));
}

TEST_F(AudioOutputTest, RepeatedRestartFailureIsLoggedOnce) {
  output->start();
  clearEvents();
  engine->running = false;  // The sound server went away.
  // The health checks at 2, 4 and 6 s each fail, so starts reaches 4 counting the first one, but
  // only the first failure is logged.
  engine->failures = {"Connection refused", "Connection refused", "Connection refused"};
  advance(6);
  EXPECT_EQ(engine->starts, 4);
  EXPECT_EQ(health(), OutputHealth::failed("Audio stopped and could not restart: Connection refused"));
  EXPECT_THAT(events(), ElementsAre("audio restart failed (health check found engine stopped): Connection refused"));

  // The check at 8 s finds no failure left and restarts, which adds the one "running again" event.
  advance(2);
  EXPECT_EQ(health(), OutputHealth::running());
  advance(2);  // Running and healthy: nothing more to say.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(AudioOutputTest, ConfigurationChangeRestartsOnTheControlQueue) {
  output->start();
  clearEvents();
  engine->running = false;
  engine->configurationChanged();
  // The handler only posts work to the control queue, so nothing is logged until the queue is
  // settled.
  EXPECT_THAT(events(), IsEmpty());  // Not on the engine's thread.
  async.settle();
  EXPECT_TRUE(engine->running);
  EXPECT_EQ(engine->starts, 2);
  // Health never left running, so there is no "running again" to tell.
  EXPECT_THAT(events(), ElementsAre("audio engine configuration changed"));

  engine->running = false;
  engine->failures = {"Entity killed"};
  engine->configurationChanged();
  async.settle();
  EXPECT_EQ(health(), OutputHealth::failed("Audio stopped and could not restart: Entity killed"));
  // The failed restart after a configuration change is logged with that cause in its text.
  EXPECT_THAT(events().back(), "audio restart failed (configuration change): Entity killed");
}

TEST_F(AudioOutputTest, HealthStreamStartsWithTheCurrentValueAndSkipsRepeats) {
  std::vector<OutputHealth> seen;
  // Subscribing before start means the stream opens with the current stopped value. The health
  // checks that find it running add no repeats, so exactly three values arrive.
  auto subscription = output->health();
  output->start();
  advance(4);
  output->stop();
  async.run([&]() -> asio::awaitable<void> {
    while (subscription.backlog() > 0) seen.push_back(*co_await subscription.next());
  }());
  EXPECT_THAT(seen, ElementsAre(OutputHealth::stopped(), OutputHealth::running(), OutputHealth::stopped()));
}

TEST_F(AudioOutputTest, SwitchingSourceNeverPlaysTheOldCamera) {
  output->setSpeakerOpen(true);
  output->setSource(kNursery);
  for (int i = 0; i < 5; ++i) output->submit(chunk(0.5f), kNursery);
  // One pull while the nursery is the source, so some of its 0.5 samples have already been
  // consumed before the switch.
  engine->pull(512);  // Playing the nursery.
  output->setSource(kKitchen);
  for (int i = 0; i < 4; ++i) output->submit(chunk(-0.25f), kKitchen);

  std::vector<float> played;
  for (int i = 0; i < 6; ++i) {
    const auto out = engine->pull(512);
    played.insert(played.end(), out.begin(), out.end());
  }
  // No sample near 0.5 after the switch shows the old camera's leftover audio was dropped, and
  // reaching -0.25 shows the kitchen's audio played.
  EXPECT_LT(*std::max_element(played.begin(), played.end()), 0.01f);
  EXPECT_FLOAT_EQ(*std::min_element(played.begin(), played.end()), -0.25f);
}

TEST_F(AudioOutputTest, OnlyTheCurrentSourceIsWritten) {
  // The ring is taken by reference before any submit, so its writeIndex can be read live.
  const auto& ring = output->renderState().ring;
  // With no source set the chunk is dropped; after that a chunk from the other camera is dropped
  // too, leaving writeIndex at 0.
  output->submit(chunk(0.5f), kNursery);  // No source yet.
  output->setSource(kNursery);
  output->submit(chunk(0.5f), kKitchen);
  EXPECT_EQ(ring.writeIndex.load(), 0);
  output->submit(chunk(0.5f), kNursery);
  EXPECT_EQ(ring.writeIndex.load(), 800);
}

TEST_F(AudioOutputTest, SourceAndSpeakerChangesAreLoggedOnce) {
  output->setSource(kNursery);
  output->setSource(kNursery);
  output->setSpeakerOpen(true);
  output->setSpeakerOpen(true);
  output->setSpeakerOpen(false);
  output->setSource(std::nullopt);
  EXPECT_THAT(events(),
              ElementsAre("audio source -> 1234ABCD", "speaker open", "speaker closed", "audio source -> none"));
  // The source change is tagged with the camera it names.
  EXPECT_EQ(recorder.entries().front().camera, kNursery);
}

// The gain target is 0 whenever the speaker is closed. When open it follows the volume clamped to
// 0 to 1, so 3 becomes 1 and -1 becomes 0. volume() still returns 0.25 after the close.
TEST_F(AudioOutputTest, GainFollowsSpeakerAndVolume) {
  const auto& render = output->renderState();
  EXPECT_EQ(render.gainTarget.load(), 0.0f);
  output->setVolume(0.5f);
  EXPECT_EQ(render.gainTarget.load(), 0.0f);  // Closed: silent whatever the volume.
  output->setSpeakerOpen(true);
  EXPECT_EQ(render.gainTarget.load(), 0.5f);
  output->setVolume(3);
  EXPECT_EQ(render.gainTarget.load(), 1.0f);
  output->setVolume(-1);
  EXPECT_EQ(render.gainTarget.load(), 0.0f);
  output->setVolume(0.25f);
  output->setSpeakerOpen(false);
  EXPECT_EQ(render.gainTarget.load(), 0.0f);
  EXPECT_FALSE(output->isSpeakerOpen());
  EXPECT_EQ(output->volume(), 0.25f);
}

}  // namespace
}  // namespace tolly
