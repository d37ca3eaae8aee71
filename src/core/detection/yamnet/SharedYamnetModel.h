#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
//
// classifyLater() hands windows to the model's own classifying thread
// ("tolly-classify", started at the first call) and returns at once. A
// window never waits there for company: the thread takes whatever is queued
// as soon as it is free, so windows of several cameras that fall due while
// it computes (or together) are computed as one batch of up to kMaxBatch,
// each weight matrix read once for all of them, and each window's scores are
// exactly those it gets alone. Each job's `done` runs on that thread, in the
// order the jobs were queued; a stuck batch holds back only the jobs in it
// and behind it, never the caller's thread.
class SharedYamnetModel {
public:
  static constexpr int kMaxBatch = 16;

  // One window to classify: sampleCount samples.
  struct Window {
    std::vector<float> samples;
  };
  struct Result {
    std::array<float, YamnetModel::classCount> scores;
    YamnetModel::Embedding embedding;
  };
  using Done = std::function<void(std::vector<Result>)>;
  // Called on the classifying thread before each batch with its window
  // count (for tests that hold a batch, and diagnostics).
  using BeforeBatch = std::function<void(int windows)>;

  struct Stats {
    std::int64_t computed = 0;      // Windows that ran the network.
    std::int64_t silentReused = 0;  // Silent windows answered from the kept scores.
    double seconds = 0;             // Wall time spent in computed windows.
    double cpuSeconds = 0;          // Processor time of the computing threads in them.
    double maxSeconds = 0;          // The slowest computed window, wall time (a batch's share).
    std::int64_t batches = 0;       // Passes of the network, alone or batched.
  };
  using Report = std::function<void(const std::string&)>;

  explicit SharedYamnetModel(YamnetModel model, Report report = {}, std::int64_t reportEvery = 4 * 60 * 10,
                             BeforeBatch beforeBatch = {});
  ~SharedYamnetModel();  // Waits for a batch under way; queued jobs are dropped.
  SharedYamnetModel(const SharedYamnetModel&) = delete;
  SharedYamnetModel& operator=(const SharedYamnetModel&) = delete;

  std::array<float, YamnetModel::classCount> classify(const float* samples,
                                                      YamnetModel::Embedding* embedding = nullptr);

  // Any thread. `done` receives one result per window, in order.
  void classifyLater(std::vector<Window> windows, Done done);

  Stats stats() const;
  const YamnetModel& model() const { return model_; }  // Constant after construction.

  // The summary line of `s`.
  static std::string describe(const Stats& s, const YamnetModel& model);

private:
  struct Job {
    std::vector<Window> windows;
    Done done;
  };
  struct Queue;  // Shared with the classifying thread, which may outlive this.

  // Classifies `count` windows in one pass, reusing the silent answer.
  void classifyBatchLocked(const float* const* samples, int count, Result* results, std::string& line);
  void noteComputedLocked(std::int64_t windows, double took, double cpu, std::string& line);
  static void runQueue(const std::shared_ptr<Queue>& queue, SharedYamnetModel* model);

  const Report report_;
  const BeforeBatch beforeBatch_;
  const std::shared_ptr<Queue> queue_;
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
