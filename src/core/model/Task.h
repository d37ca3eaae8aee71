#pragma once

#include "core/model/AsyncEvent.h"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <memory>

namespace tolly {

// A spawned coroutine that can be cancelled and awaited: the long-lived loops
// of the hub (a watcher, the status task) run as Tasks on a strand.
class Task {
public:
  Task() = default;

  // Starts `body` on `strand`. Cancellation is delivered on that strand, so
  // the body may be cancelled from any thread.
  template <typename Strand>
  static Task spawn(Strand strand, asio::awaitable<void> body) {
    auto state = std::make_shared<State>(strand);
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr e) {
                                                  state->error = e;
                                                  state->finished.set();
                                                }));
    return Task(state);
  }

  // Any thread; the task ends at its next cancellable wait (sleeps throw
  // Cancelled). Does nothing once the task has finished.
  void cancel() const {
    if (!state_) return;
    asio::dispatch(state_->executor, [state = state_] {
      if (!state->finished.isSet()) state->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Waits until the body has returned or thrown (including by cancellation).
  asio::awaitable<void> join() const {
    if (state_) co_await state_->finished.wait();
  }

  bool finished() const { return !state_ || state_->finished.isSet(); }

  // How the body ended: null when it returned normally.
  std::exception_ptr error() const { return state_ ? state_->error : nullptr; }

private:
  struct State {
    template <typename Executor>
    explicit State(Executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    asio::cancellation_signal signal;  // Touched only on `executor`.
    AsyncEvent finished;
    std::exception_ptr error;  // Written before `finished` is set.
  };
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace tolly
