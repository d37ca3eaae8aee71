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
// silence), its time interpolated inside its block. The ring's fill level
// when the click was submitted is reported beside it: that part is the jitter
// buffer's, the rest the engine's and the server's.
//
//   audio-latency-bench [--markers N] [--every CHUNKS]
//
// Defaults: 36 markers, one every 10 chunks (0.5 s), after 2 s of warm-up.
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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolly;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  int markers = 36;
  int every = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--markers" && i + 1 < argc) {
      markers = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--every" && i + 1 < argc) {
      every = std::max(2, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: audio-latency-bench [--markers N] [--every CHUNKS]\n");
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
    auto due = Clock::now();
    for (int c = 0; c < chunks; ++c) {
      std::this_thread::sleep_until(due);
      AudioChunk chunk;
      chunk.samples.assign(800, 0.0f);
      const bool marker = c >= warmup && (c - warmup) % every == every / 2;
      if (marker) std::fill_n(chunk.samples.begin(), 8, 0.9f);
      if (marker) {
        ringMs.push_back(static_cast<double>(ring.buffered()) / 16.0);
        submitted.push_back(Clock::now());
      }
      output.submit(chunk, camera);
      due += std::chrono::milliseconds(50);
    }
    const auto heard = [&](const std::vector<float>& s) {
      std::size_t clicks = 0;
      for (std::size_t i = 1; i < s.size(); ++i) clicks += s[i] > 0.5f && s[i - 1] <= 0.5f;
      return clicks >= submitted.size();
    };
    if (!recording.waitFor(heard, std::chrono::seconds(10))) {
      std::fprintf(stderr, "audio-latency-bench: not every click reached the sink\n");
    }
    std::printf("ring: underruns %lld, latency drops %lld, drift dropped %lld, inserted %lld, producer drops %lld\n",
                static_cast<long long>(ring.underruns.load()), static_cast<long long>(ring.latencyDrops.load()),
                static_cast<long long>(ring.driftDropped.load()), static_cast<long long>(ring.driftInserted.load()),
                static_cast<long long>(ring.producerDrops.load()));
  }
  work.reset();
  controlThread.join();

  const auto samples = recording.samples();
  const auto arrivals = recording.arrivals();
  const auto block = static_cast<std::int64_t>(test::SinkRecorder::kBlockFrames);
  std::vector<double> latency, rest;
  std::size_t next = 0;
  for (std::size_t i = 1; i < samples.size() && next < submitted.size(); ++i) {
    if (!(samples[i] > 0.5f && samples[i - 1] <= 0.5f)) continue;
    const auto k = static_cast<std::int64_t>(i) / block;
    const auto framesAfter = (k + 1) * block - 1 - static_cast<std::int64_t>(i);
    const auto at = arrivals[static_cast<std::size_t>(k)] -
                    std::chrono::microseconds(framesAfter * 1'000'000 / 16000);
    latency.push_back(ms(at - submitted[next]));
    rest.push_back(latency.back() - ringMs[next]);
    ++next;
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
  std::printf("goal: median under 150 ms: %s\n", percentile(latency, 0.5) < 150 ? "met" : "missed");
  return 0;
}
