#pragma once

// A one-thread io_context driven by the test, with a ManualClock that settles
// it at every step. Timing rules run in microseconds and in a fixed order.

#include "core/model/ManualClock.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace tolly::test {

class AsyncTestContext {
public:
  AsyncTestContext() : clock(1000.0, [this] { settle(); }) {}

  // Runs every handler that is ready now (and those they make ready).
  void settle() {
    context.restart();
    context.poll();
  }

  void advance(double seconds) { clock.advance(seconds); }

  // Runs `body` to completion without moving the clock; fails if it cannot
  // complete without time passing.
  template <typename T>
  T run(asio::awaitable<T> body) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(context, std::move(body), [&](std::exception_ptr e, T value) {
      error = e;
      result = std::move(value);
      done = true;
    });
    settle();
    if (!done) throw std::logic_error("task did not complete without the clock moving");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  void run(asio::awaitable<void> body) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(context, std::move(body), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    settle();
    if (!done) throw std::logic_error("task did not complete without the clock moving");
    if (error) std::rethrow_exception(error);
  }

  asio::io_context context;
  ManualClock clock;
};

}  // namespace tolly::test
