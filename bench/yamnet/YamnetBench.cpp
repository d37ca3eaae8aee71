// Usage: yamnet-bench [benchmark flags]. Needs the shared model; reads one
// window of a real cry recording (or uses a fixed pseudo-random signal).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <random>

#include "core/detection/yamnet/YamnetModel.h"
#include "support/SharedFiles.h"
#include "support/WavFile.h"
#include "support/YamnetReference.h"

namespace {

using tolly::YamnetKernels;
using tolly::YamnetModel;

std::vector<float> benchWindow() {
  const std::string cry = tolly::test::sharedPath(
      "audio/cry/belly_pain-549a46d8-9c84-430e-ade8-97eae2bef787-1430130772174-1.7-m-48-bp.wav");
  std::vector<float> w(YamnetModel::sampleCount);
  if (std::filesystem::exists(cry)) {
    const std::vector<float> all = tolly::test::WavFile::read(cry).at16kHz();
    std::copy_n(all.begin() + 4 * YamnetModel::sampleRate, w.size(), w.begin());
  } else {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (float& s : w) s = noise(random);
  }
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
  if (!tolly::test::haveYamnetModel()) {
    std::cerr << "yamnet-bench: no model at " << tolly::test::yamnetModelPath() << "\n";
    return 1;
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
