#pragma once

// Holds a shared sound model's classifying thread before each batch until a
// test opens it, and records each batch's window count: a test can then
// queue windows of several cameras behind a batch under way, or leave a
// batch stuck. Every wait is bounded and fails with a message.

#include "core/detection/yamnet/SharedYamnetModel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tolly::test {

class BatchGate {
public:
  // For SharedYamnetModel's beforeBatch. Runs on the classifying thread.
  SharedYamnetModel::BeforeBatch hook();
  void open();
  // Waits (bounded) until `count` batches have reached the gate.
  bool waitForBatches(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(30));
  std::vector<int> batches() const;

private:
  mutable std::mutex mutex_;  // Guards the fields below.
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<int> batches_;
};

}  // namespace tolly::test
