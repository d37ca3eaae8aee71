// Usage: yamnet-bench [benchmark flags]. Uses the repository's model and one
// window of a real cry recording from the tests' data.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "core/detection/yamnet/YamnetModel.h"
#include "support/TestData.h"
#include "support/WavFile.h"
#include "support/YamnetReference.h"

namespace {

using tolly::YamnetKernels;
using tolly::YamnetModel;

const char* const kCry =
    "cry/belly_pain-549a46d8-9c84-430e-ade8-97eae2bef787-1430130772174-1.7-m-48-bp.wav";

std::vector<float> benchWindow() {
  const std::vector<float> all =
      tolly::test::WavFile::read(tolly::test::testDataPath(kCry)).at16kHz();
  std::vector<float> w(YamnetModel::sampleCount);
  std::copy_n(all.begin() + 4 * YamnetModel::sampleRate, w.size(), w.begin());
  return w;
}

void plainReference(benchmark::State& state) {
  tolly::test::YamnetReference reference(tolly::test::yamnetModelPath());
  const std::vector<float> samples = benchWindow();
  for (auto _ : state) benchmark::DoNotOptimize(reference.run(samples));
}

void optimised(benchmark::State& state, const YamnetKernels& kernels) {
  YamnetModel model = YamnetModel::load(tolly::test::yamnetModelPath(), kernels);
  const std::vector<float> samples = benchWindow();
  state.SetLabel(kernels.name);
  for (auto _ : state) benchmark::DoNotOptimize(model.classify(samples.data()));
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::string& needed : {tolly::test::yamnetModelPath(), tolly::test::testDataPath(kCry)}) {
    if (!std::filesystem::exists(needed)) {
      std::cerr << "yamnet-bench: " << needed << " not found\n";
      return 1;
    }
  }
  benchmark::RegisterBenchmark("PlainReference", plainReference)->Unit(benchmark::kMillisecond);
  for (const YamnetKernels* kernels : YamnetKernels::available())
    benchmark::RegisterBenchmark((std::string("Optimised/") + kernels->name).c_str(), optimised,
                                 std::cref(*kernels))
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
