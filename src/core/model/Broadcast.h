#pragma once

// "One value, many asynchronous listeners": every subscription starts with the
// latest value and then receives each change, keeping at most the newest
// `keep` undelivered values (older ones are dropped when a listener lags).

#include "core/model/Cancelled.h"
#include "core/model/PendingCompletion.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tolly {

namespace detail {

// One subscriber's queue. Shared by the broadcaster and the Subscription.
template <typename T>
class SubscriberQueue {
public:
  explicit SubscriberQueue(std::size_t keep) : keep_(keep) {}

  void push(T value) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (waiter_ && !waiter_->done()) {
      auto waiter = std::move(waiter_);
      waiter->complete({}, std::optional<T>(std::move(value)));
      return;
    }
    if (queue_.size() >= keep_) queue_.pop_front();
    queue_.push_back(std::move(value));
  }

  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    if (waiter_) std::exchange(waiter_, nullptr)->complete({}, std::nullopt);
  }

  asio::awaitable<std::optional<T>> next() {
    std::error_code ec;
    auto value = co_await awaitCompletion<std::optional<T>>(
        asio::redirect_error(asio::use_awaitable, ec),
        [this](std::shared_ptr<PendingCompletion<std::optional<T>>> pending) {
          std::lock_guard lock(mutex_);
          if (!queue_.empty()) {
            std::optional<T> v(std::move(queue_.front()));
            queue_.pop_front();
            pending->complete({}, std::move(v));
          } else if (finished_) {
            pending->complete({}, std::nullopt);
          } else {
            waiter_ = std::move(pending);
          }
        });
    if (ec) throw Cancelled();
    co_return value;
  }

  // Values waiting to be taken (for tests and diagnostics).
  std::size_t backlog() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

private:
  const std::size_t keep_;
  mutable std::mutex mutex_;  // Guards the fields below.
  std::deque<T> queue_;
  bool finished_ = false;
  std::shared_ptr<PendingCompletion<std::optional<T>>> waiter_;  // At most one next() at a time.
};

template <typename T>
struct BroadcastCore {
  std::mutex mutex;  // Guards the fields below; taken before any queue's mutex.
  T latest;
  bool finished = false;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::shared_ptr<SubscriberQueue<T>>> subscribers;

  explicit BroadcastCore(T initial) : latest(std::move(initial)) {}
};

}  // namespace detail

// A listener's end. Moving is allowed; destroying it unsubscribes.
// next() must not be awaited by two tasks at once.
template <typename T>
class Subscription {
public:
  Subscription(std::shared_ptr<detail::SubscriberQueue<T>> queue,
               std::weak_ptr<detail::BroadcastCore<T>> core, std::uint64_t id)
      : queue_(std::move(queue)), core_(std::move(core)), id_(id) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept = default;
  ~Subscription() {
    if (auto core = core_.lock()) {
      std::lock_guard lock(core->mutex);
      core->subscribers.erase(id_);
    }
  }

  // The next value, or nullopt once the broadcaster is gone. Throws Cancelled
  // when the awaiting task is cancelled.
  asio::awaitable<std::optional<T>> next() { return queue_->next(); }

  std::size_t backlog() const { return queue_->backlog(); }

private:
  std::shared_ptr<detail::SubscriberQueue<T>> queue_;
  std::weak_ptr<detail::BroadcastCore<T>> core_;  // Weak: a listener never revives it.
  std::uint64_t id_;
};

template <typename T>
class Broadcast {
public:
  using Dedupe = std::function<bool(const T& old, const T& fresh)>;

  // `dedupe` says whether a new value is "the same" as the latest and is
  // dropped; by default equality.
  explicit Broadcast(T initial, std::size_t keep = 32, Dedupe dedupe = {})
      : keep_(keep),
        dedupe_(dedupe ? std::move(dedupe) : Dedupe([](const T& a, const T& b) { return a == b; })),
        core_(std::make_shared<detail::BroadcastCore<T>>(std::move(initial))) {}

  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Finishes every subscription.
  ~Broadcast() { finish(); }

  // Ends every subscription; later values are ignored and later
  // subscriptions end at once, without a value.
  void finish() {
    std::lock_guard lock(core_->mutex);
    core_->finished = true;
    for (auto& [id, queue] : core_->subscribers) queue->finish();
    core_->subscribers.clear();
  }

  // Any thread. Returns false (and delivers nothing) when the value is the
  // same as the latest. Values reach each queue under the broadcaster's lock,
  // so two publishing threads are seen by every listener in one order.
  bool publish(T value) {
    std::lock_guard lock(core_->mutex);
    if (core_->finished || dedupe_(core_->latest, value)) return false;
    core_->latest = value;
    for (auto& [id, queue] : core_->subscribers) queue->push(value);
    return true;
  }

  T latest() const {
    std::lock_guard lock(core_->mutex);
    return core_->latest;
  }

  // A new listener whose first value is the latest one.
  Subscription<T> subscribe() {
    auto queue = std::make_shared<detail::SubscriberQueue<T>>(keep_);
    std::lock_guard lock(core_->mutex);
    const auto id = core_->nextId++;
    if (core_->finished) {
      queue->finish();
      return Subscription<T>(queue, core_, id);
    }
    queue->push(core_->latest);
    core_->subscribers.emplace(id, queue);
    return Subscription<T>(queue, core_, id);
  }

  // Delivers every value, latest first, to `fn` on `executor` (a strand
  // keeps the listener's state on its own executor) until the broadcaster is
  // gone.
  template <typename Executor>
  void deliverTo(Executor executor, std::function<void(const T&)> fn) {
    asio::co_spawn(
        executor,
        [sub = subscribe(), fn = std::move(fn)]() mutable -> asio::awaitable<void> {
          while (auto value = co_await sub.next()) fn(*value);
        },
        asio::detached);
  }

  std::size_t subscriberCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->subscribers.size();
  }

private:
  const std::size_t keep_;
  const Dedupe dedupe_;
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

}  // namespace tolly
