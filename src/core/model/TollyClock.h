#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace tolly {

// A scheduled callback; cancel() keeps it from running if it has not run yet.
class ScheduledCall {
public:
  virtual ~ScheduledCall() = default;
  virtual void cancel() = 0;  // Any thread.
};

// The one source of time. now() is monotonic seconds; every duration in the
// hub is measured on it. SystemClock is the real one, ManualClock the test one.
class TollyClock {
public:
  virtual ~TollyClock() = default;

  // Monotonic seconds. Any thread.
  virtual double now() const = 0;

  // Suspends the calling task for `seconds` (negative counts as 0). Throws
  // Cancelled when the task is cancelled while sleeping.
  virtual asio::awaitable<void> sleep(double seconds) = 0;

  // Runs `fn` once after `seconds`, on the clock's own executor (SystemClock)
  // or inside ManualClock::advance. For code outside coroutines, such as the
  // media engine's timers.
  virtual std::shared_ptr<ScheduledCall> schedule(double seconds, std::function<void()> fn) = 0;
};

}  // namespace tolly
