#pragma once

#include "core/model/PendingCompletion.h"
#include "core/model/TollyClock.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tolly {

// The test clock: time moves only when a test calls advance(). advance() walks
// through every deadline it passes in order, waking sleepers and running
// scheduled calls due at that instant, then calls `settle` so that woken tasks
// can run (and sleep again) before time moves on. With a one-thread
// io_context, settle is "restart and poll", which makes timing rules such as
// "every 60 s" deterministic and instant.
class ManualClock final : public TollyClock {
public:
  explicit ManualClock(double start = 1000.0, std::function<void()> settle = {});

  void setSettle(std::function<void()> settle);

  double now() const override;
  asio::awaitable<void> sleep(double seconds) override;
  std::shared_ptr<ScheduledCall> schedule(double seconds, std::function<void()> fn) override;

  // Moves time forward by `seconds`, firing everything that falls due.
  void advance(double seconds);

  // Sleepers and scheduled calls still waiting (cancelled ones excluded).
  int pendingCount() const;

private:
  struct Entry {
    double due;
    std::uint64_t order;
    std::shared_ptr<PendingCompletion<>> sleeper;  // Either a sleeper...
    std::shared_ptr<ScheduledCall> call;           // ...or a scheduled call.
  };
  class Call;

  // Removes and returns the entries due at the earliest deadline <= limit.
  std::vector<Entry> takeEarliestDueLocked(double limit);
  void add(Entry entry);

  std::function<void()> settle_;
  mutable std::mutex mutex_;  // Guards the fields below.
  double now_;
  std::uint64_t nextOrder_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace tolly
