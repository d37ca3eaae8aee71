/*
 * Throttles presence writes per device. Under the mutex, noteSeen checks and records the time of
 * the last write, then runs Store::updateDevice on the blocking executor and waits for it to
 * finish.
 */
#include "server/storage/PresenceRecorder.h"

#include "server/storage/Store.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace tolly {

PresenceRecorder::PresenceRecorder(Store& store, WallClock now, asio::any_io_executor blocking)
    : store_(store), now_(std::move(now)), blocking_(std::move(blocking)) {}

asio::awaitable<void> PresenceRecorder::noteSeen(const DeviceRecord& device) {
  const WallTime now = now_();
  {
    std::lock_guard lock(mutex_);
    auto last = lastWrite_.find(device.id);
    // The time is recorded before the write runs, so a write that fails is not retried until the
    // interval has passed. For example, with a write at 0 s, calls at 299 s and 300 s are skipped
    // and the next write happens at 301 s.
    if (last != lastWrite_.end() && now - last->second <= kInterval) co_return;
    lastWrite_[device.id] = now;
  }
  // Bound before co_await: g++ 12 destroys a co_await operand's temporaries
  // twice.
  auto write = asio::co_spawn(
      blocking_,
      [&store = store_, id = device.id, now]() -> asio::awaitable<void> {
        (void)store.updateDevice(id, [now](DeviceRecord& d) { d.lastSeenAt = now; });
        co_return;
      },
      asio::use_awaitable);
  co_await std::move(write);
}

}  // namespace tolly
