#pragma once

// Records the ids a GuardedSecretStore reports through onResolved (on its
// read thread) and lets a test wait for them with a bounded wait.

#include "core/model/UUID.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tolly::test {

class ResolvedLog {
public:
  // Notifies under the lock: a waiter that wakes may end the test and destroy
  // this log at once.
  void add(UUID id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
    changed_.notify_all();
  }
  // False when fewer than `count` arrived within ten seconds.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ids_.size() >= count; });
  }
  std::vector<UUID> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<UUID> ids_;
};

}  // namespace tolly::test
