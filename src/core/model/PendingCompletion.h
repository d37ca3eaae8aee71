#pragma once

// Plumbing for awaitable operations completed by another component (a clock
// that fires sleepers, an event, a subscriber queue). The waiting coroutine's
// handler is resumed exactly once: by complete() from any thread, or by the
// cancellation of the awaiting task.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

namespace tolly {

template <typename... Args>
class PendingCompletion {
public:
  using Resume = std::function<void(std::error_code, Args...)>;

  explicit PendingCompletion(Resume resume) : resume_(std::move(resume)) {}

  // Resumes the waiter with `ec` and `args` unless it was resumed already.
  // Any thread; never runs the waiter inline (it is posted to its executor).
  bool complete(std::error_code ec, Args... args) {
    Resume resume;
    {
      std::lock_guard lock(mutex_);
      if (!resume_) return false;
      resume = std::move(resume_);
      resume_ = nullptr;
    }
    resume(ec, std::move(args)...);
    return true;
  }

  bool done() const {
    std::lock_guard lock(mutex_);
    return !resume_;
  }

private:
  mutable std::mutex mutex_;
  Resume resume_;  // Empty once resumed.
};

// Starts an asynchronous operation whose completion is a PendingCompletion
// handed to `registerWaiter`. Cancelling the awaiting task completes it with
// asio::error::operation_aborted and default-constructed arguments.
template <typename... Args, typename Token, typename Register>
auto awaitCompletion(Token&& token, Register registerWaiter) {
  return asio::async_initiate<Token, void(std::error_code, Args...)>(
      [registerWaiter = std::move(registerWaiter)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto pending = std::make_shared<PendingCompletion<Args...>>(
            [shared, executor](std::error_code ec, Args... args) {
              asio::post(executor, [shared, ec, ... args = std::move(args)]() mutable {
                std::move (*shared)(ec, std::move(args)...);
              });
            });
        if (slot.is_connected()) {
          // The slot outlives this operation; a later emit finds it done.
          slot.assign([weak = std::weak_ptr(pending)](asio::cancellation_type) {
            if (auto p = weak.lock()) p->complete(asio::error::operation_aborted, Args{}...);
          });
        }
        registerWaiter(std::move(pending));
      },
      token);
}

}  // namespace tolly
