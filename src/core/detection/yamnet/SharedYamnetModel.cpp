#include "core/detection/yamnet/SharedYamnetModel.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tolly {

namespace {

// Processor time of the calling thread so far.
double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

SharedYamnetModel::SharedYamnetModel(YamnetModel model, Report report, std::int64_t reportEvery)
    : report_(std::move(report)),
      reportEvery_(std::max<std::int64_t>(reportEvery, 1)),
      model_(std::move(model)),
      nextReport_(std::min(kFirstReport, reportEvery_)) {}

std::array<float, YamnetModel::classCount> SharedYamnetModel::classify(const float* samples,
                                                                    YamnetModel::Embedding* embedding) {
  const bool silent = std::all_of(samples, samples + YamnetModel::sampleCount, [](float v) { return v == 0.0f; });
  std::string line;
  std::array<float, YamnetModel::classCount> scores;
  {
    std::lock_guard lock(mutex_);
    if (silent && silent_) {
      ++total_.silentReused;
      ++sinceReport_.silentReused;
      if (embedding) *embedding = silentEmbedding_;
      return *silent_;
    }
    // The cost of the computation itself, not a time any rule reads: the
    // steady clock measures it, the hub's clock drives the detection.
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    // The embedding is always kept for a silent window, so a later caller
    // that asks for it gets the same as a computed one.
    YamnetModel::Embedding computed;
    scores = model_.classify(samples, &computed);
    if (embedding) *embedding = computed;
    const double cpu = threadCpuSeconds() - cpuStart;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (silent) {
      silent_ = scores;
      silentEmbedding_ = computed;
    }
    for (Stats* s : {&total_, &sinceReport_}) {
      ++s->computed;
      s->seconds += took;
      s->cpuSeconds += cpu;
      s->maxSeconds = std::max(s->maxSeconds, took);
    }
    if (report_ && sinceReport_.computed >= nextReport_) {
      line = describe(sinceReport_, model_);
      sinceReport_ = {};
      nextReport_ = reportEvery_;
    }
  }
  if (!line.empty()) report_(line);
  return scores;
}

SharedYamnetModel::Stats SharedYamnetModel::stats() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::string SharedYamnetModel::describe(const Stats& s, const YamnetModel& model) {
  const double n = s.computed ? static_cast<double>(s.computed) : 1.0;
  char text[240];
  std::snprintf(text, sizeof text,
                "Sound model: %lld windows at %.2f ms each on average (%.2f ms of processor time; "
                "slowest %.2f ms), %lld silent windows reused; %s %s kernels",
                static_cast<long long>(s.computed), s.seconds * 1e3 / n, s.cpuSeconds * 1e3 / n,
                s.maxSeconds * 1e3, static_cast<long long>(s.silentReused), model.kernels().name,
                model.precision() == YamnetPrecision::int8 ? "8-bit" : "float");
  return text;
}

}  // namespace tolly
