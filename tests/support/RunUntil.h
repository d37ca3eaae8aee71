#pragma once

// Runs a test's io_context until a condition holds, for work completed by
// other threads (posted back to the context). Bounded: false after `limit`.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace tolly::test {

inline bool runUntil(asio::io_context& context, const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto work = asio::make_work_guard(context);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    context.restart();
    context.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tolly::test
