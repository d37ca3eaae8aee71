#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/detection/yamnet/YamnetModel.h"

namespace tolly {

// One loaded model shared by every camera's classifier: the weights are
// immutable and a window costs about a millisecond, so the cameras take turns
// on one copy instead of each holding its own.
//
// A window of digital silence (every sample exactly zero) always gives the
// same scores, so the first one's are kept and returned for the next ones
// without running the network. It counts the windows and the time spent on
// them (wall time, and the computing thread's processor time: in a busy hub
// the two differ by the waits for a core) and passes a one-line summary of the windows since the last one to
// `report` (the hub's flight log): first after one minute of one camera's
// windows (or `reportEvery`, if fewer), so a fresh hub shows its cost soon,
// then every `reportEvery` computed windows. Any thread; one window at a time.
class SharedYamnetModel {
public:
  struct Stats {
    std::int64_t computed = 0;      // Windows that ran the network.
    std::int64_t silentReused = 0;  // Silent windows answered from the kept scores.
    double seconds = 0;             // Wall time spent in computed windows.
    double cpuSeconds = 0;          // Processor time of the computing threads in them.
    double maxSeconds = 0;          // The slowest computed window, wall time.
  };
  using Report = std::function<void(const std::string&)>;

  explicit SharedYamnetModel(YamnetModel model, Report report = {}, std::int64_t reportEvery = 4 * 60 * 10);

  std::array<float, YamnetModel::classCount> classify(const float* samples,
                                                      YamnetModel::Embedding* embedding = nullptr);

  Stats stats() const;
  const YamnetModel& model() const { return model_; }  // Constant after construction.

  // The summary line of `s`.
  static std::string describe(const Stats& s, const YamnetModel& model);

private:
  const Report report_;
  const std::int64_t reportEvery_;
  static constexpr std::int64_t kFirstReport = 4 * 60;
  mutable std::mutex mutex_;  // Guards everything below; one window at a time.
  YamnetModel model_;
  std::optional<std::array<float, YamnetModel::classCount>> silent_;
  YamnetModel::Embedding silentEmbedding_{};  // Valid with silent_.
  Stats total_;
  Stats sinceReport_;
  std::int64_t nextReport_;  // Computed windows since the last report that make the next one.
};

}  // namespace tolly
