#pragma once

#include "core/model/TollyClock.h"

#include <asio/any_io_executor.hpp>

namespace tolly {

// The real clock: the monotonic clock of the system, unaffected by wall-clock
// steps. Scheduled callbacks run on `executor`.
class SystemClock final : public TollyClock {
public:
  explicit SystemClock(asio::any_io_executor executor);

  double now() const override;
  asio::awaitable<void> sleep(double seconds) override;
  std::shared_ptr<ScheduledCall> schedule(double seconds, std::function<void()> fn) override;

private:
  asio::any_io_executor executor_;  // Constant after construction.
};

}  // namespace tolly
