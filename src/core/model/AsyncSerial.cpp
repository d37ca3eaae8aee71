#include "core/model/AsyncSerial.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace tolly {

AsyncSerial::AsyncSerial(asio::any_io_executor executor) : executor_(std::move(executor)) {}

asio::awaitable<void> AsyncSerial::run(std::function<asio::awaitable<void>()> body) {
  auto mine = std::make_shared<AsyncEvent>();
  std::shared_ptr<AsyncEvent> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(tail_, mine);
  }
  auto error = std::make_shared<std::exception_ptr>();
  // The job is its own task: the caller's cancellation must not let the next
  // job start while this one's body is still waiting its turn or running.
  asio::co_spawn(
      executor_,
      [previous, mine, error, body = std::move(body)]() -> asio::awaitable<void> {
        if (previous) co_await previous->wait();
        try {
          co_await body();
        } catch (...) {
          *error = std::current_exception();
        }
        mine->set();
      },
      asio::detached);
  co_await mine->wait();
  if (*error) std::rethrow_exception(*error);
}

}  // namespace tolly
