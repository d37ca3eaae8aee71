// The history's costs on a database that holds 90 busy nights of 4 cameras:
// writing one episode (its two rows: opened after the alert, then ended),
// handing a row to the writer (all the alert center pays), and answering a
// 31-day GET /v1/history. Prints the file's size first.
//
//   build/bench/history/history-bench [--benchmark_filter=...]

#include "server/api/HistoryEndpoint.h"
#include "server/history/HistoryStore.h"
#include "server/history/HistoryWriter.h"
#include "support/TempFolder.h"

#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

namespace tolly {
namespace {

using namespace std::chrono_literals;

// A busy night per camera: 12 cries, 4 stretches of talking, 2 outages.
constexpr int kNights = 90;
constexpr int kCameras = 4;
constexpr int kCriesPerNight = 12;
constexpr int kTalksPerNight = 4;
constexpr int kOutagesPerNight = 2;

const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

UUID camera(int n) { return *UUID::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n + 1)); }

HistoryEpisode episodeAt(WallTime start, int cam, HistoryEpisode::Kind kind) {
  HistoryEpisode e;
  e.id = UUID::random();
  e.cameraID = camera(cam);
  e.cameraName = "Camera " + std::to_string(cam + 1);
  e.kind = kind;
  e.startedAt = start;
  e.endedAt = start + 4min;
  e.peakConfidence = 0.87f;
  return e;
}

// The database every benchmark uses, filled once.
struct Busy {
  test::TempFolder folder;
  std::unique_ptr<HistoryStore> store;

  Busy() {
    store = std::make_unique<HistoryStore>(folder.path(), [] { return kNow; });
    for (int night = 0; night < kNights; ++night) {
      const WallTime evening = kNow - (kNights - night) * 24h;
      for (int cam = 0; cam < kCameras; ++cam) {
        for (int i = 0; i < kCriesPerNight; ++i) {
          store->write(episodeAt(evening + i * 70min, cam, HistoryEpisode::Kind::cry));
        }
        for (int i = 0; i < kTalksPerNight; ++i) {
          store->write(episodeAt(evening + 30min + i * 3h, cam, HistoryEpisode::Kind::voice));
        }
        for (int i = 0; i < kOutagesPerNight; ++i) {
          store->write(HistoryOutage{camera(cam), "Camera", evening + 2h + i * 5h, evening + 2h + i * 5h + 12min,
                                     "Camera did not answer"});
        }
      }
    }
    // Size as it stays: after a checkpoint folds the write-ahead log in.
    store.reset();
    store = std::make_unique<HistoryStore>(folder.path(), [] { return kNow; });
  }
};

Busy& busy() {
  static Busy b;
  return b;
}

void BM_WriteEpisode(benchmark::State& state) {
  HistoryStore& store = *busy().store;
  for (auto _ : state) {
    HistoryEpisode e = episodeAt(kNow - 1h, 0, HistoryEpisode::Kind::cry);
    e.endedAt.reset();
    benchmark::DoNotOptimize(store.write(e));  // After the alert.
    e.endedAt = e.startedAt + 3min;
    benchmark::DoNotOptimize(store.write(e));  // When it ends.
  }
}
BENCHMARK(BM_WriteEpisode)->Unit(benchmark::kMicrosecond);

void BM_HandRowToWriter(benchmark::State& state) {
  HistoryStore& store = *busy().store;
  asio::thread_pool disk(1);
  HistoryWriter writer(store, disk.get_executor());
  const HistoryEpisode e = episodeAt(kNow - 2h, 1, HistoryEpisode::Kind::cry);
  for (auto _ : state) writer.record(e);
  disk.join();
}
BENCHMARK(BM_HandRowToWriter)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_Answer31Days(benchmark::State& state) {
  HistoryStore& store = *busy().store;
  HistoryEndpoint endpoint(store, [] { return std::vector<UUID>{}; }, [] { return kNow; });
  HTTPRequestHead head;
  head.method = "GET";
  head.path = "/v1/history";
  head.query = {{"from", "2026-12-15T08:00:00Z"}, {"to", "2027-01-15T08:00:00Z"}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const HTTPResponse answer = endpoint.answer(head, state.range(0) == 1);
    if (answer.status != 200) state.SkipWithError(answer.body.c_str());
    bytes = answer.body.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Answer31Days)->Arg(0)->Arg(1)->ArgName("csv")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolly

int main(int argc, char** argv) {
  using namespace tolly;
  const auto& b = busy();
  std::uintmax_t size = 0;
  for (const auto& entry : std::filesystem::directory_iterator(b.folder.path())) {
    if (entry.path().filename().string().starts_with(HistoryStore::kFileName)) size += entry.file_size();
  }
  std::printf("history: %d nights x %d cameras x (%d cries, %d talks, %d outages): %ju bytes (%.1f MiB)\n",
              kNights, kCameras, kCriesPerNight, kTalksPerNight, kOutagesPerNight, size,
              static_cast<double>(size) / (1024.0 * 1024.0));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
