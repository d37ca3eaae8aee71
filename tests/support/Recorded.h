#pragma once

// Values handed over from other threads (callbacks, sinks), which a test
// waits for with a bound.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tolly::test {

template <typename T>
class Recorded {
public:
  // Notifies under the lock: a waiter that wakes may end the test and destroy
  // this record at once.
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    cond_.notify_all();
  }

  // The first value not yet taken that satisfies `match` (earlier ones are
  // taken too), or absent after `timeout`.
  std::optional<T> waitFor(std::function<bool(const T&)> match,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (taken_ < values_.size()) {
        const T& v = values_[taken_++];
        if (match(v)) return v;
      }
      if (cond_.wait_until(lock, deadline) == std::cv_status::timeout && taken_ == values_.size()) {
        return std::nullopt;
      }
    }
  }

  // False when fewer than `count` values arrived within `timeout`.
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
  }

  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<T> values_;
  std::size_t taken_ = 0;
};

}  // namespace tolly::test
