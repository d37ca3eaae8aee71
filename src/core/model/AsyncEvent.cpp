/*
 * Makes a one-shot event that asynchronous waiters can await. set() flips the flag once under the
 * mutex and then completes every queued waiter outside the lock. wait() either queues its pending
 * completion or, if the event is already set, completes it at once.
 */
#include "core/model/AsyncEvent.h"

#include "core/model/Cancelled.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace tolly {

void AsyncEvent::set() {
  std::vector<std::shared_ptr<PendingCompletion<>>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    // Taking the waiters under the lock and completing them after it is released keeps resumed
    // waiters from running while the mutex is held.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->complete({});
}

bool AsyncEvent::isSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<void> AsyncEvent::wait() {
  std::error_code ec;
  co_await awaitCompletion<>(asio::redirect_error(asio::use_awaitable, ec),
                             [this](std::shared_ptr<PendingCompletion<>> pending) {
                               {
                                 std::lock_guard lock(mutex_);
                                 if (!set_) {
                                   // Drops completions that are already done, such as those of
                                   // cancelled waits, so repeated waits do not grow the list.
                                   std::erase_if(waiters_, [](auto& w) { return w->done(); });
                                   waiters_.push_back(std::move(pending));
                                   return;
                                 }
                               }
                               // Completed outside the lock because the event was already set.
                               pending->complete({});
                             });
  if (ec) throw Cancelled();
}

}  // namespace tolly
