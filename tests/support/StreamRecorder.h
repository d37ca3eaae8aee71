#pragma once

// Records what a Subscription delivers, on a thread of its own, so a test on
// another thread can wait (bounded) for a value that matches.

#include "core/model/Broadcast.h"
#include "support/Recorded.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolly::test {

template <typename T>
class StreamRecorder {
public:
  explicit StreamRecorder(Subscription<T> subscription) {
    asio::co_spawn(
        io_,
        [this, sub = std::move(subscription)]() mutable -> asio::awaitable<void> {
          while (auto v = co_await sub.next()) values_.add(*v);
        },
        asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    thread_ = std::thread([this] { io_.run(); });
  }
  // Cancels the listening task on its own thread, so it ends (and lets go of
  // the subscription) before the io_context goes.
  ~StreamRecorder() {
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    work_.reset();
    thread_.join();
  }

  // The next value after those already taken that satisfies `match`;
  // skipped values are taken too. Absent after `timeout`.
  std::optional<T> waitFor(std::function<bool(const T&)> match,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return values_.waitFor(std::move(match), timeout);
  }

  std::vector<T> all() const { return values_.all(); }

private:
  asio::io_context io_;
  asio::cancellation_signal stop_;  // Touched only on io_'s thread.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  Recorded<T> values_;
  std::thread thread_;
};

}  // namespace tolly::test
