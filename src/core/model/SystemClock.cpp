/*
 * Implements TollyClock on std::chrono::steady_clock and asio steady timers. sleep() waits on a
 * timer local to the coroutine. schedule() wraps a timer in a TimerCall that stays alive through
 * its pending wait.
 */
#include "core/model/SystemClock.h"

#include "core/model/Cancelled.h"

#include <asio/this_coro.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>

namespace tolly {
namespace {

std::chrono::steady_clock::duration toDuration(double seconds) {
  // Zero, negative and NaN all fail this test and become an immediate expiry; 0.25 becomes 250 ms.
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

class TimerCall final : public ScheduledCall, public std::enable_shared_from_this<TimerCall> {
public:
  explicit TimerCall(asio::any_io_executor executor) : timer_(executor) {}

  void arm(double seconds, std::function<void()> fn) {
    timer_.expires_after(toDuration(seconds));
    // The handler holds a shared_ptr to the call, so the call outlives the caller's handle until
    // the wait completes; an aborted wait or a set flag skips fn.
    timer_.async_wait([self = shared_from_this(), fn = std::move(fn)](std::error_code ec) {
      if (!ec && !self->cancelled_.load()) fn();
    });
  }

  // The timer itself is touched only on its executor; the flag makes a cancel
  // from another thread effective even if the wait already completed.
  void cancel() override {
    cancelled_.store(true);
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

private:
  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

SystemClock::SystemClock(asio::any_io_executor executor) : executor_(std::move(executor)) {}

double SystemClock::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> SystemClock::sleep(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, toDuration(seconds));
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Any wait error, including the abort caused by cancelling the task, surfaces as Cancelled.
  if (ec) throw Cancelled();
}

std::shared_ptr<ScheduledCall> SystemClock::schedule(double seconds, std::function<void()> fn) {
  auto call = std::make_shared<TimerCall>(executor_);
  call->arm(seconds, std::move(fn));
  return call;
}

}  // namespace tolly
