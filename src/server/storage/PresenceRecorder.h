#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"
#include "server/storage/DeviceRecord.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>

namespace tolly {

class Store;

// Records when paired phones were last seen. A phone asks often; its
// lastSeenAt is written at most once per 300 s per phone and process, so
// devices.json is not rewritten (and synced) on every request. Writes run on
// `blocking`, off the event loop. `store` must outlive it. Any thread.
class PresenceRecorder {
public:
  static constexpr std::chrono::seconds kInterval{300};

  PresenceRecorder(Store& store, WallClock now, asio::any_io_executor blocking);

  // Completes once the write, if one was due, is done; a failed write is
  // logged by the store (presence is best effort).
  asio::awaitable<void> noteSeen(const DeviceRecord& device);

private:
  // Constant after construction.
  Store& store_;
  const WallClock now_;
  const asio::any_io_executor blocking_;

  std::mutex mutex_;  // Guards the field below.
  std::map<UUID, WallTime> lastWrite_;
};

}  // namespace tolly
