/*
 * Implements the test clock. Sleepers and scheduled calls become entries, each holding an absolute
 * due time and an insertion number. advance() repeatedly takes the entries at the earliest
 * deadline within reach, moves now to that deadline and fires them outside the lock, so that they
 * can sleep or schedule again. It calls settle between rounds. A mutex guards the time and the
 * list.
 */
#include "core/model/ManualClock.h"

#include "core/model/Cancelled.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

namespace tolly {

// The handle schedule() returns: cancel() and run() share one flag, so the function runs at most
// once, and never after a cancel.
class ManualClock::Call final : public ScheduledCall {
public:
  explicit Call(std::function<void()> fn) : fn_(std::move(fn)) {}
  void cancel() override { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  void run() {
    if (!cancelled_.exchange(true)) fn_();
  }

private:
  std::function<void()> fn_;
  std::atomic<bool> cancelled_{false};
};

ManualClock::ManualClock(double start, std::function<void()> settle)
    : settle_(std::move(settle)), now_(start) {}

void ManualClock::setSettle(std::function<void()> settle) { settle_ = std::move(settle); }

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::add(Entry entry) {
  std::lock_guard lock(mutex_);
  // The insertion number breaks ties between entries due at the same instant, so they fire in the
  // order they were added.
  entry.order = nextOrder_++;
  // Callers pass a delay; it becomes an absolute time measured from now.
  entry.due += now_;
  entries_.push_back(std::move(entry));
}

asio::awaitable<void> ManualClock::sleep(double seconds) {
  const double delay = std::max(0.0, seconds);
  std::error_code ec;
  co_await awaitCompletion<>(asio::redirect_error(asio::use_awaitable, ec),
                             [this, delay](std::shared_ptr<PendingCompletion<>> pending) {
                               // A zero or negative sleep completes at once and never enters the
                               // list.
                               if (delay == 0) {
                                 pending->complete({});
                                 return;
                               }
                               add(Entry{delay, 0, std::move(pending), nullptr});
                             });
  // A cancelled wait resumes with an error code, which becomes Cancelled. Its entry stays listed
  // until its deadline passes, and complete() on it then does nothing.
  if (ec) throw Cancelled();
}

std::shared_ptr<ScheduledCall> ManualClock::schedule(double seconds, std::function<void()> fn) {
  auto call = std::make_shared<Call>(std::move(fn));
  add(Entry{std::max(0.0, seconds), 0, nullptr, call});
  return call;
}

std::vector<ManualClock::Entry> ManualClock::takeEarliestDueLocked(double limit) {
  std::vector<Entry> due;
  double earliest = limit;
  bool any = false;
  for (const Entry& e : entries_) {
    if (e.due <= earliest) {
      earliest = e.due;
      any = true;
    }
  }
  if (!any) return due;
  // Moves the entries at `earliest` to the back while keeping the others in place, so they can be
  // cut off in one erase.
  auto split = std::stable_partition(entries_.begin(), entries_.end(),
                                     [&](const Entry& e) { return e.due != earliest; });
  due.assign(std::make_move_iterator(split), std::make_move_iterator(entries_.end()));
  entries_.erase(split, entries_.end());
  std::sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  // Time stands at the deadline while its entries fire, so a sleeper that sleeps 5 s again from
  // 1005 is due at 1010.
  now_ = std::max(now_, earliest);
  return due;
}

void ManualClock::advance(double seconds) {
  double target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + std::max(0.0, seconds);
  }
  // Lets tasks started before advance() register their sleeps before any deadline is examined.
  if (settle_) settle_();
  for (;;) {
    std::vector<Entry> due;
    {
      std::lock_guard lock(mutex_);
      // The lock is released before firing, because a woken call may call schedule() or now(),
      // which lock the same mutex.
      due = takeEarliestDueLocked(target);
    }
    // Example: at 1000, sleep(5) then advance(10) sets the target to 1010; the sleeper fires at
    // 1005, and if it sleeps 5 s again it fires in the next round at 1010.
    if (due.empty()) break;
    for (Entry& e : due) {
      if (e.sleeper) e.sleeper->complete({});
      if (e.call) static_cast<Call&>(*e.call).run();
    }
    if (settle_) settle_();
  }
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, target);
  }
  if (settle_) settle_();
}

int ManualClock::pendingCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
    // Every entry holds exactly one of the two pointers, and each call entry is a Call made by
    // schedule(), so the cast holds.
    return e.sleeper ? !e.sleeper->done() : !static_cast<const Call&>(*e.call).cancelled();
  }));
}

}  // namespace tolly
