#pragma once

#include "core/model/AsyncEvent.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace tolly {

// Runs asynchronous jobs one at a time, in the order run() was called. Each
// job waits for the previous one to finish, then runs its body; run() returns
// when its own job has finished. A job keeps running even if the task that
// called run() is cancelled, so the chain is never broken.
class AsyncSerial {
public:
  explicit AsyncSerial(asio::any_io_executor executor);

  // Rethrows what the body threw.
  asio::awaitable<void> run(std::function<asio::awaitable<void>()> body);

private:
  asio::any_io_executor executor_;  // Constant after construction.
  std::mutex mutex_;                // Guards tail_.
  std::shared_ptr<AsyncEvent> tail_;  // Set when the most recently queued job ends.
};

}  // namespace tolly
