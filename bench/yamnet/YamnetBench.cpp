// Usage: yamnet-bench [benchmark flags]. Uses the repository's model and one
// window of a real cry recording from the tests' data. Runs the 8-bit and
// the float network with every kernel version this processor has (forced),
// alone and in batches of 8 windows (the cost reported per window), the plain
// reference evaluation, and reports the weights each precision holds and the
// resident memory a loaded model adds (measured in a child run of this
// program per precision: --memory=int8|float).
//
//   yamnet-bench --windows=N --batch=B [--kernels=NAME]
//
// only classifies N windows in batches of B (8-bit) and exits: a fixed amount
// of work for `valgrind --tool=callgrind` or `perf stat`, whose instruction
// counts compare versions on a busy machine where times do not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "core/detection/yamnet/SharedYamnetModel.h"
#include "core/detection/yamnet/VoicePitch.h"
#include "core/detection/yamnet/YamnetModel.h"
#include "support/TestData.h"
#include "support/WavFile.h"
#include "support/YamnetReference.h"

namespace {

using tolly::YamnetKernels;
using tolly::YamnetModel;
using tolly::YamnetPrecision;

const char* const kCry =
    "cry/belly_pain-549a46d8-9c84-430e-ade8-97eae2bef787-1430130772174-1.7-m-48-bp.wav";

std::vector<float> benchWindow() {
  const std::vector<float> all =
      tolly::test::WavFile::read(tolly::test::testDataPath(kCry)).at16kHz();
  std::vector<float> w(YamnetModel::sampleCount);
  std::copy_n(all.begin() + 4 * YamnetModel::sampleRate, w.size(), w.begin());
  return w;
}

const char* nameOf(YamnetPrecision p) { return p == YamnetPrecision::int8 ? "int8" : "float"; }

void plainReference(benchmark::State& state) {
  tolly::test::YamnetReference reference(tolly::test::yamnetModelPath());
  const std::vector<float> samples = benchWindow();
  for (auto _ : state) benchmark::DoNotOptimize(reference.run(samples));
}

void network(benchmark::State& state, const YamnetKernels& kernels, YamnetPrecision precision) {
  YamnetModel model = YamnetModel::load(tolly::test::yamnetModelPath(), kernels, precision);
  const std::vector<float> samples = benchWindow();
  state.SetLabel(std::string(kernels.name) + ", " + nameOf(precision));
  for (auto _ : state) benchmark::DoNotOptimize(model.classify(samples.data()));
}

// As in the hub, where a window comes every 250 ms per camera with other
// work between: each window starts with the weights evicted from every cache
// level (a sweep over 64 MiB, outside the timing).
void networkCold(benchmark::State& state, const YamnetKernels& kernels) {
  YamnetModel model = YamnetModel::load(tolly::test::yamnetModelPath(), kernels, YamnetPrecision::int8);
  const std::vector<float> samples = benchWindow();
  std::vector<char> sweep(64u << 20);
  state.SetLabel(std::string(kernels.name) + ", int8, caches cold");
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < sweep.size(); i += 64) sweep[i] = static_cast<char>(sweep[i] + 1);
    benchmark::ClobberMemory();
    state.ResumeTiming();
    benchmark::DoNotOptimize(model.classify(samples.data()));
  }
}

// `count` different windows of the recording classified as one batch; the
// counter is the time per window. `cold` evicts the caches before each batch.
void batch(benchmark::State& state, const YamnetKernels& kernels, int count, bool cold) {
  YamnetModel model = YamnetModel::load(tolly::test::yamnetModelPath(), kernels, YamnetPrecision::int8);
  const std::vector<float> all =
      tolly::test::WavFile::read(tolly::test::testDataPath(kCry)).at16kHz();
  std::vector<const float*> windows;
  for (int i = 0; i < count; ++i)
    windows.push_back(all.data() + static_cast<std::size_t>(i) * YamnetModel::sampleRate / 4);
  std::vector<std::array<float, YamnetModel::classCount>> scores(static_cast<std::size_t>(count));
  std::vector<char> sweep(cold ? 64u << 20 : 0);
  state.SetLabel(std::string(kernels.name) + ", int8, batch of " + std::to_string(count) +
                 (cold ? ", caches cold" : ""));
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      for (std::size_t i = 0; i < sweep.size(); i += 64) sweep[i] = static_cast<char>(sweep[i] + 1);
      benchmark::ClobberMemory();
      state.ResumeTiming();
    }
    model.classifyBatch(windows.data(), count, scores.data());
    benchmark::DoNotOptimize(scores.data());
  }
  state.counters["per_window"] = benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A fixed amount of work for instruction counting: `windows` windows in
// batches of `size`.
int classifyOnly(int windows, int size, const YamnetKernels& kernels) {
  YamnetModel model = YamnetModel::load(tolly::test::yamnetModelPath(), kernels, YamnetPrecision::int8);
  const std::vector<float> all =
      tolly::test::WavFile::read(tolly::test::testDataPath(kCry)).at16kHz();
  std::vector<const float*> samples;
  for (int i = 0; i < size; ++i) samples.push_back(all.data() + static_cast<std::size_t>(i) * YamnetModel::sampleRate / 4);
  std::vector<std::array<float, YamnetModel::classCount>> scores(static_cast<std::size_t>(size));
  for (int done = 0; done < windows; done += size) model.classifyBatch(samples.data(), size, scores.data());
  std::printf("%d windows in batches of %d, %s kernels\n", windows, size, kernels.name);
  return 0;
}

// The hub's path: the shared model, which answers digital silence from the
// first silent window's scores; `silent` feeds all-zero windows.
void shared(benchmark::State& state, bool silent) {
  tolly::SharedYamnetModel model(YamnetModel::load(tolly::test::yamnetModelPath()));
  const std::vector<float> samples = silent ? std::vector<float>(YamnetModel::sampleCount, 0.0f) : benchWindow();
  state.SetLabel(silent ? "digital silence, reused" : "sound, computed");
  for (auto _ : state) benchmark::DoNotOptimize(model.classify(samples.data()));
}

// The voice veto's pitch search over one window, which each camera's
// analysis queue runs beside the network's window.
void voicePitch(benchmark::State& state) {
  const std::vector<float> samples = benchWindow();
  for (auto _ : state) benchmark::DoNotOptimize(tolly::VoicePitch::of(samples));
}

// Resident set size of this process in kB, from /proc/self/status.
std::optional<long> residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return std::nullopt;
}

// What loading one model adds to the resident set, in a process of its own
// so that neither precision inherits the other's freed heap.
int measureMemory(YamnetPrecision p) {
  const auto before = residentKb();
  YamnetModel model = YamnetModel::load(tolly::test::yamnetModelPath(), YamnetKernels::best(), p);
  const std::vector<float> samples = benchWindow();
  model.classify(samples.data());  // Touch the scratch buffers.
  const auto after = residentKb();
  std::printf("%-5s model: weights held %.2f MB, resident set +%.2f MB after loading and one window\n",
              nameOf(p), static_cast<double>(model.weightBytes()) / 1e6,
              before && after ? static_cast<double>(*after - *before) / 1e3 : -1.0);
  return 0;
}

void reportMemory(const char* self) {
  std::fflush(stdout);
  for (const char* p : {"int8", "float"})
    if (std::system((std::string("'") + self + "' --memory=" + p).c_str()) != 0)
      std::printf("%s model: memory not measured\n", p);
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::string& needed : {tolly::test::yamnetModelPath(), tolly::test::testDataPath(kCry)}) {
    if (!std::filesystem::exists(needed)) {
      std::cerr << "yamnet-bench: " << needed << " not found\n";
      return 1;
    }
  }
  std::optional<int> windows, size;
  std::string kernelsName;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--memory=int8") return measureMemory(YamnetPrecision::int8);
    if (arg == "--memory=float") return measureMemory(YamnetPrecision::float32);
    if (arg.rfind("--windows=", 0) == 0) windows = std::max(1, std::atoi(arg.c_str() + 10));
    if (arg.rfind("--batch=", 0) == 0) size = std::clamp(std::atoi(arg.c_str() + 8), 1, 16);
    if (arg.rfind("--kernels=", 0) == 0) kernelsName = arg.substr(10);
  }
  if (windows) return classifyOnly(*windows, size.value_or(1), YamnetKernels::named(kernelsName));
  reportMemory(argv[0]);
  benchmark::RegisterBenchmark("PlainReference", plainReference)->Unit(benchmark::kMillisecond);
  for (const YamnetKernels* kernels : YamnetKernels::all()) {
    if (!kernels->runsHere()) {
      std::printf("%s kernels skipped: this processor lacks their instructions\n", kernels->name);
      continue;
    }
    for (YamnetPrecision p : {YamnetPrecision::int8, YamnetPrecision::float32})
      benchmark::RegisterBenchmark((std::string(nameOf(p)) + "/" + kernels->name).c_str(), network,
                                   std::cref(*kernels), p)
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("int8-cold/") + kernels->name).c_str(), networkCold,
                                 std::cref(*kernels))
        ->Unit(benchmark::kMillisecond);
    for (const bool cold : {false, true})
      benchmark::RegisterBenchmark((std::string(cold ? "int8-batch8-cold/" : "int8-batch8/") + kernels->name).c_str(),
                                   batch, std::cref(*kernels), 8, cold)
          ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("Shared/silence", shared, true)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Shared/sound", shared, false)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("VoicePitch/window", voicePitch)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
