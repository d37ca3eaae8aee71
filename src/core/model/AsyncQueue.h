#pragma once

#include "core/model/Cancelled.h"
#include "core/model/PendingCompletion.h"

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace tolly {

// An unbounded first-in first-out queue with one consumer: push() from any
// thread never waits; pop() waits for the next value. For event streams that
// must lose nothing (watcher events on their way to alerts).
template <typename T>
class AsyncQueue {
public:
  void push(T value) {
    std::shared_ptr<PendingCompletion<>> waiter;
    {
      std::lock_guard lock(mutex_);
      values_.push_back(std::move(value));
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->complete({});
  }

  // The oldest value. One consumer at a time. Throws Cancelled when the
  // waiting task is cancelled; the queue keeps its values then.
  asio::awaitable<T> pop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!values_.empty()) {
          T value = std::move(values_.front());
          values_.pop_front();
          co_return value;
        }
      }
      std::error_code ec;
      co_await awaitCompletion<>(asio::redirect_error(asio::use_awaitable, ec),
                                 [this](std::shared_ptr<PendingCompletion<>> pending) {
                                   {
                                     std::lock_guard lock(mutex_);
                                     if (values_.empty()) {
                                       waiter_ = std::move(pending);
                                       return;
                                     }
                                   }
                                   pending->complete({});
                                 });
      if (ec) throw Cancelled();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

private:
  mutable std::mutex mutex_;  // Guards the fields below.
  std::deque<T> values_;
  std::shared_ptr<PendingCompletion<>> waiter_;  // The consumer, while it waits.
};

}  // namespace tolly
