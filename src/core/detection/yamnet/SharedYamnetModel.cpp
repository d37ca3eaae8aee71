#include "core/detection/yamnet/SharedYamnetModel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tolly {

SharedYamnetModel::SharedYamnetModel(YamnetModel model, Report report, std::int64_t reportEvery)
    : report_(std::move(report)),
      reportEvery_(std::max<std::int64_t>(reportEvery, 1)),
      model_(std::move(model)),
      nextReport_(std::min(kFirstReport, reportEvery_)) {}

std::array<float, YamnetModel::classCount> SharedYamnetModel::classify(const float* samples) {
  const bool silent = std::all_of(samples, samples + YamnetModel::sampleCount, [](float v) { return v == 0.0f; });
  std::string line;
  std::array<float, YamnetModel::classCount> scores;
  {
    std::lock_guard lock(mutex_);
    if (silent && silent_) {
      ++total_.silentReused;
      ++sinceReport_.silentReused;
      return *silent_;
    }
    // The cost of the computation itself, not a time any rule reads: the
    // steady clock measures it, the hub's clock drives the detection.
    const auto start = std::chrono::steady_clock::now();
    scores = model_.classify(samples);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (silent) silent_ = scores;
    for (Stats* s : {&total_, &sinceReport_}) {
      ++s->computed;
      s->seconds += took;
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
  char text[200];
  std::snprintf(text, sizeof text,
                "Sound model: %lld windows at %.2f ms each on average (slowest %.2f ms), %lld silent "
                "windows reused; %s %s kernels",
                static_cast<long long>(s.computed), s.computed ? s.seconds * 1e3 / static_cast<double>(s.computed) : 0.0,
                s.maxSeconds * 1e3, static_cast<long long>(s.silentReused), model.kernels().name,
                model.precision() == YamnetPrecision::int8 ? "8-bit" : "float");
  return text;
}

}  // namespace tolly
