#include "server/platform/pulse/PulseAudioEngine.h"

#include "core/audio/AudioEngineError.h"
#include "core/audio/AudioOutput.h"
#include "core/diagnostics/FlightRecorder.h"
#include "core/model/SystemClock.h"
#include "support/PulseAudioServer.h"
#include "support/SinkRecorder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tolly {
namespace {

const UUID kNursery = *UUID::parse("1234ABCD-0000-4000-8000-000000000001");

// Sample k of the fed sequence: distinct, exactly representable, and far above
// the dither of a closed speaker.
float fedSample(std::int64_t k) { return 0.25f + static_cast<float>(k) / 65536.0f; }

// A real PulseAudio server with a null sink, an AudioOutput playing into it
// through a PulseAudioEngine, and the output's control queue and health timer
// on a real clock and thread.
class PulseAudioEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto reason = test::PulseAudioServer::unavailableReason()) GTEST_SKIP() << *reason;
    server = std::make_unique<test::PulseAudioServer>();
    control = std::thread([this] { context.run(); });
    output = std::make_unique<AudioOutput>(
        std::make_unique<PulseAudioEngine>(server->serverString(), test::PulseAudioServer::kSink), clock,
        context.get_executor(), true, &recorder);
    asio::co_spawn(
        context,
        [this, subscription = output->health()]() mutable -> asio::awaitable<void> {
          while (auto health = co_await subscription.next()) {
            std::lock_guard guard(mutex);
            seen.push_back(*health);
            changed.notify_all();
          }
        },
        asio::detached);
  }
  void TearDown() override {
    output.reset();
    work.reset();
    if (control.joinable()) control.join();
  }

  // Waits (bounded) for a health value that satisfies `wanted`.
  OutputHealth waitForHealth(const std::function<bool(const OutputHealth&)>& wanted, const char* what) {
    std::unique_lock guard(mutex);
    const bool ok = changed.wait_for(guard, std::chrono::seconds(20), [&] {
      return !seen.empty() && wanted(seen.back());
    });
    if (!ok) ADD_FAILURE() << "no " << what << " health; last: " << (seen.empty() ? "none" : describe(seen.back()));
    return seen.empty() ? OutputHealth{} : seen.back();
  }

  std::unique_ptr<test::PulseAudioServer> server;
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(context)};
  SystemClock clock{context.get_executor()};
  std::thread control;
  FlightRecorder recorder{200};
  std::unique_ptr<AudioOutput> output;

  std::mutex mutex;  // Guards `seen`.
  std::condition_variable changed;
  std::vector<OutputHealth> seen;
};

TEST_F(PulseAudioEngineTest, SinkReceivesTheFedSamplesInOrder) {
  constexpr std::int64_t kTotal = 800 * 60;  // 3 s.
  test::SinkRecorder recording(server->serverString(), test::PulseAudioServer::kMonitor);
  // A new null sink renders its first block only after its longest latency.
  ASSERT_TRUE(recording.waitFor([](const std::vector<float>& s) { return !s.empty(); }))
      << "the null sink never played";
  output->setSource(kNursery);
  output->setSpeakerOpen(true);
  output->start();

  // Feeds like a camera whose clock matches the speaker's: a chunk whenever
  // the ring runs low, so the level stays near the cushion; silence after the sequence, so its end is not stretched
  // either.
  const auto& ring = output->renderState().ring;
  // A stretched read interpolates between neighbours, so the last sample may
  // arrive as a value between it and the one before.
  const float nearlyLast = fedSample(kTotal - 2);
  const auto heardLast = [&](const std::vector<float>& s) {
    return std::any_of(s.begin(), s.end(), [&](float v) { return v >= nearlyLast; });
  };
  std::int64_t fed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!recording.waitFor(heardLast, std::chrono::milliseconds(5))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the last fed sample never reached the sink";
    if (ring.buffered() >= ring.cushion.load() + 160) continue;
    AudioChunk chunk;
    for (int i = 0; i < 800; ++i) chunk.samples.push_back(fed + i < kTotal ? fedSample(fed + i) : 0.0f);
    output->submit(chunk, kNursery);
    fed += 800;
  }

  // Nothing stretched: the last sample itself comes, at most a block after
  // the one before it. The ring plays silence after it meanwhile.
  const float last = fedSample(kTotal - 1);
  const bool stretched = ring.driftDropped.load() != 0 || ring.driftInserted.load() != 0;
  if (!stretched) {
    EXPECT_TRUE(recording.waitFor(
        [&](const std::vector<float>& s) { return std::find(s.begin(), s.end(), last) != s.end(); },
        std::chrono::seconds(5)))
        << "the last fed sample never reached the sink";
  }
  std::vector<float> heard;
  for (float s : recording.samples()) {
    if (s > 0.2f) heard.push_back(s);
  }
  ASSERT_FALSE(heard.empty());
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end())) << "samples reached the sink out of order";
  EXPECT_EQ(ring.producerDrops.load(), 0);
  // An underrun only pauses (the last chunk always ends in one); cutting
  // latency and drift correction change what is heard.
  const bool undisturbed =
      ring.latencyDrops.load() == 0 && ring.driftDropped.load() == 0 && ring.driftInserted.load() == 0;
  RecordProperty("undisturbed", undisturbed ? "yes" : "no");
  RecordProperty("ring", "underruns " + std::to_string(ring.underruns.load()) + ", latency drops " +
                             std::to_string(ring.latencyDrops.load()) + ", drift dropped " +
                             std::to_string(ring.driftDropped.load()) + ", inserted " +
                             std::to_string(ring.driftInserted.load()));
  if (undisturbed) {
    std::vector<float> want;
    for (std::int64_t k = 0; k < kTotal; ++k) want.push_back(fedSample(k));
    EXPECT_EQ(heard, want) << "every sample, once, unchanged";
  } else {
    // A starved or late producer on a busy machine: the jitter rules may
    // have dropped or stretched, but never reordered or repeated.
    EXPECT_EQ(heard.front(), fedSample(0));
    EXPECT_GE(heard.back(), nearlyLast);
  }
}

TEST_F(PulseAudioEngineTest, LostOutputFailsAndRestartedServerIsPickedUpAgain) {
  const auto isFailed = [](const OutputHealth& h) { return h.kind == OutputHealth::Kind::failed; };
  const auto isRunning = [](const OutputHealth& h) { return h.kind == OutputHealth::Kind::running; };
  output->start();
  EXPECT_EQ(output->currentHealth(), OutputHealth::running());

  // The only sink goes away: the stream is killed and cannot be made again.
  server->removeSink();
  auto failed = waitForHealth(isFailed, "failed after the sink went away");
  EXPECT_EQ(failed.message.rfind("Audio stopped and could not restart: ", 0), 0u) << failed.message;
  server->stop();
  server->start();
  waitForHealth(isRunning, "running after the server came back");
  EXPECT_TRUE(output->currentEngine().isRunning());

  // The server itself goes away while playing.
  server->stop();
  failed = waitForHealth(isFailed, "failed after the server went away");
  EXPECT_EQ(failed.message.rfind("Audio stopped and could not restart: ", 0), 0u) << failed.message;
  server->start();
  waitForHealth(isRunning, "running after the server came back");

  std::vector<std::string> events;
  for (const auto& e : recorder.entries()) events.push_back(e.event);
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "audio output running again (health check found engine stopped)"),
            2);
}

TEST_F(PulseAudioEngineTest, NoServerFailsTheStartWithItsReason) {
  server->stop();
  EXPECT_THROW(output->start(), AudioEngineError);
  const auto health = output->currentHealth();
  EXPECT_EQ(health.kind, OutputHealth::Kind::failed);
  EXPECT_EQ(health.message.rfind("Audio could not start: ", 0), 0u) << health.message;
}

}  // namespace
}  // namespace tolly
