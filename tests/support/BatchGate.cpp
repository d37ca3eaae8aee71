#include "support/BatchGate.h"

namespace tolly::test {

SharedYamnetModel::BeforeBatch BatchGate::hook() {
  return [this](int windows) {
    std::unique_lock lock(mutex_);
    batches_.push_back(windows);
    changed_.notify_all();
    // Bounded: a test that never opens the gate fails on its own waits,
    // and the thread then goes on.
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  };
}

void BatchGate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

bool BatchGate::waitForBatches(std::size_t count, std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return batches_.size() >= count; });
}

std::vector<int> BatchGate::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

}  // namespace tolly::test
