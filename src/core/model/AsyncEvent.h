#pragma once

#include "core/model/PendingCompletion.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace tolly {

// A one-shot event: set() once, and every present and future wait() returns.
// set() and wait() may be called from any thread; waiters resume on their own
// executors. A wait of a cancelled task throws Cancelled.
class AsyncEvent {
public:
  void set();
  bool isSet() const;
  asio::awaitable<void> wait();

private:
  mutable std::mutex mutex_;  // Guards the fields below.
  bool set_ = false;
  std::vector<std::shared_ptr<PendingCompletion<>>> waiters_;
};

}  // namespace tolly
