#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace tolly::test {

// Polls `condition` until it holds (true) or `bound` has passed (false).
// For support code that reports a failure its own way.
inline bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    // One last look when the bound has passed: it may have passed while the thread slept.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);  // Polling interval, not a wait for readiness.
  }
  return true;
}

// For a test waiting on what another thread or process makes true: polls
// `condition` until it holds or `bound` has passed. A failure names `what`
// and the bound, so a missed wait says what never happened instead of
// hanging or failing bare. Use with EXPECT_TRUE / ASSERT_TRUE.
inline ::testing::AssertionResult eventually(const std::function<bool()>& condition,
                                             std::chrono::milliseconds bound, const std::string& what,
                                             std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  if (pollUntil(condition, bound, interval)) return ::testing::AssertionSuccess();
  std::ostringstream seconds;  // Not gtest's stream: "0.03", not "0.029999999999999999".
  seconds << bound.count() / 1000.0;
  return ::testing::AssertionFailure() << "gave up after " << seconds.str() << " s waiting for " << what;
}

}  // namespace tolly::test
