// How late a parent hears the room: from the moment a decoded chunk is handed
// to the speaker output (submit) to the moment its first sample reaches the
// sound server's sink.
//
// A private PulseAudio server with a null sink plays the output through the
// real PulseAudioEngine with the default jitter configuration; a recording
// of the sink's monitor stamps when each 5 ms block arrived. A camera is
// simulated by a chunk of 800 samples every 50 ms on a steady clock; most are
// silence, and every `--every` chunks one starts with a click. A click's
// arrival is found in the recording (the first sample above 0.5 after
// silence), its time interpolated inside its block. Each click's height
// names its marker, so a click that never arrives (dropped in a stall) does
// not pair every later click with the marker before its own, which adds the
// marker interval to every figure after it. The ring's fill level
// when the click was submitted is reported beside it: that part is the jitter
// buffer's, the rest the engine's and the server's.
//
//   audio-latency-bench [--markers N] [--every CHUNKS] [--jitter MS] [--stall MS]
//
// Defaults: 36 markers, one every 10 chunks (0.5 s), after 2 s of warm-up.
// With --jitter, each chunk is handed over late by a random 0...MS ms (in
// order, a fixed seed: a late chunk holds back the ones due behind it), as a
// camera on a busy network delivers them. With --stall, the sound server is
// frozen for MS ms a third of the way through (as on a machine too busy to
// run it) while the camera keeps sending; the markers after it show how soon
// the delay comes down again.
// The recording's own delay (up to one 5 ms block plus scheduling) counts
// in the figures, so they err on the late side.

#include "core/audio/AudioOutput.h"
#include "core/diagnostics/FlightRecorder.h"
#include "core/model/SystemClock.h"
#include "server/platform/pulse/PulseAudioEngine.h"
#include "support/PulseAudioServer.h"
#include "support/SinkRecorder.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolly;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The height of marker k's click; kMarkerNames heights are told apart.
constexpr int kMarkerNames = 40;
float clickHeight(std::size_t k) { return 0.6f + 0.008f * static_cast<float>(k % kMarkerNames); }
std::size_t clickName(float height) {
  const long step = std::lround((height - 0.6f) / 0.008f);
  return static_cast<std::size_t>(((step % kMarkerNames) + kMarkerNames) % kMarkerNames);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  int markers = 36;
  int every = 10;
  int jitterMs = 0;
  int stallMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--markers" && i + 1 < argc) {
      markers = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--every" && i + 1 < argc) {
      every = std::max(2, std::atoi(argv[++i]));
    } else if (arg == "--stall" && i + 1 < argc) {
      stallMs = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--jitter" && i + 1 < argc) {
      jitterMs = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: audio-latency-bench [--markers N] [--every CHUNKS] [--jitter MS] [--stall MS]\n");
      return 2;
    }
  }
  if (auto reason = test::PulseAudioServer::unavailableReason()) {
    std::fprintf(stderr, "audio-latency-bench: %s\n", reason->c_str());
    return 1;
  }

  test::PulseAudioServer server;
  test::SinkRecorder recording(server.serverString(), test::PulseAudioServer::kMonitor);
  // The null sink renders its first block late (after its longest latency)
  // and takes up a client's latency only from then on; the monitor's first
  // samples say it has.
  if (!recording.waitFor([](const std::vector<float>& s) { return !s.empty(); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "audio-latency-bench: the null sink never played\n");
    return 1;
  }
  asio::io_context control;
  auto work = asio::make_work_guard(control);
  SystemClock clock(control.get_executor());
  std::thread controlThread([&] { control.run(); });
  FlightRecorder recorder(100);
  const UUID camera = UUID::random();
  std::vector<Clock::time_point> submitted;
  std::vector<double> ringMs;
  {
    AudioOutput output(std::make_unique<PulseAudioEngine>(server.serverString(), test::PulseAudioServer::kSink),
                       clock, control.get_executor(), true, &recorder);
    output.setSource(camera);
    output.setSpeakerOpen(true);
    output.start();
    const auto& ring = output.renderState().ring;

    const int warmup = 40;
    const int chunks = warmup + markers * every;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> lateness(0, jitterMs * 1000);
    const auto start = Clock::now();
    auto sendAt = start;
    bool stalled = false;
    Clock::time_point resumeAt;
    for (int c = 0; c < chunks; ++c) {
      const auto due = start + std::chrono::milliseconds(50) * c;
      // A late chunk holds back the ones behind it: a stream keeps its order.
      sendAt = std::max(sendAt, due + std::chrono::microseconds(lateness(random)));
      std::this_thread::sleep_until(sendAt);
      if (stallMs > 0 && c == warmup + markers * every / 3) {
        server.pause(true);
        stalled = true;
        resumeAt = Clock::now() + std::chrono::milliseconds(stallMs);
      }
      if (stalled && Clock::now() >= resumeAt) {
        server.pause(false);
        stalled = false;
      }
      AudioChunk chunk;
      chunk.samples.assign(800, 0.0f);
      const bool marker = c >= warmup && (c - warmup) % every == every / 2;
      if (marker) std::fill_n(chunk.samples.begin(), 8, clickHeight(submitted.size()));
      if (marker) {
        ringMs.push_back(static_cast<double>(ring.buffered()) / 16.0);
        submitted.push_back(Clock::now());
      }
      output.submit(chunk, camera);
    }
    const auto heard = [&](const std::vector<float>& s) {
      std::size_t clicks = 0;
      for (std::size_t i = 1; i < s.size(); ++i) clicks += s[i] > 0.5f && s[i - 1] <= 0.5f;
      return clicks >= submitted.size();
    };
    if (!recording.waitFor(heard, std::chrono::seconds(10))) {
      std::fprintf(stderr, "audio-latency-bench: not every click reached the sink\n");
    }
    std::printf("jitter: 0...%d ms a chunk\n", jitterMs);
    std::printf("ring: underruns %lld, latency drops %lld, drift dropped %lld, inserted %lld, producer drops %lld\n",
                static_cast<long long>(ring.underruns.load()), static_cast<long long>(ring.latencyDrops.load()),
                static_cast<long long>(ring.driftDropped.load()), static_cast<long long>(ring.driftInserted.load()),
                static_cast<long long>(ring.producerDrops.load()));
    std::printf("cushion at the end: %.1f ms\n", static_cast<double>(ring.cushion.load()) / 16.0);
  }
  work.reset();
  controlThread.join();

  const auto samples = recording.samples();
  const auto arrivals = recording.arrivals();
  const auto block = static_cast<std::int64_t>(test::SinkRecorder::kBlockFrames);
  std::vector<double> latency, rest;
  std::vector<bool> paired(submitted.size(), false);
  for (std::size_t i = 1; i + 8 < samples.size(); ++i) {
    if (!(samples[i] > 0.5f && samples[i - 1] <= 0.5f)) continue;
    const auto k = static_cast<std::int64_t>(i) / block;
    const auto framesAfter = (k + 1) * block - 1 - static_cast<std::int64_t>(i);
    const auto at = arrivals[static_cast<std::size_t>(k)] -
                    std::chrono::microseconds(framesAfter * 1'000'000 / 16000);
    // The plateau's height (its edge may be stretched into an in-between value).
    const float height = *std::max_element(samples.begin() + static_cast<std::ptrdiff_t>(i),
                                           samples.begin() + static_cast<std::ptrdiff_t>(i + 8));
    // The newest marker of that name submitted before the click was heard.
    std::optional<std::size_t> marker;
    for (std::size_t m = clickName(height); m < submitted.size() && submitted[m] <= at; m += kMarkerNames)
      marker = m;
    if (!marker || paired[*marker]) continue;
    paired[*marker] = true;
    latency.push_back(ms(at - submitted[*marker]));
    rest.push_back(latency.back() - ringMs[*marker]);
  }
  if (latency.empty()) {
    std::fprintf(stderr, "audio-latency-bench: no click found\n");
    return 1;
  }
  std::printf("markers: %zu of %zu heard\n", latency.size(), submitted.size());
  std::printf("submit to sink: median %.1f ms, worst %.1f ms, best %.1f ms\n", percentile(latency, 0.5),
              *std::max_element(latency.begin(), latency.end()), *std::min_element(latency.begin(), latency.end()));
  std::printf("  of which queued in the ring: median %.1f ms (min %.1f, max %.1f)\n", percentile(ringMs, 0.5),
              *std::min_element(ringMs.begin(), ringMs.end()), *std::max_element(ringMs.begin(), ringMs.end()));
  std::printf("  engine and server: median %.1f ms, worst %.1f ms\n", percentile(rest, 0.5),
              *std::max_element(rest.begin(), rest.end()));
  if (stallMs > 0) {
    const std::size_t tail = std::min<std::size_t>(10, latency.size());
    const std::vector<double> last(latency.end() - static_cast<std::ptrdiff_t>(tail), latency.end());
    std::printf("after a %d ms stall of the sound server, the last %zu markers: median %.1f ms, worst %.1f ms\n",
                stallMs, tail, percentile(last, 0.5), *std::max_element(last.begin(), last.end()));
  }
  std::printf("goal: median under 120 ms: %s\n", percentile(latency, 0.5) <= 120 ? "met" : "missed");
  return 0;
}
