#include "server/storage/GuardedSecretStore.h"

#include "core/model/Cancelled.h"
#include "core/model/PendingCompletion.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace tolly {

// One per read: whether the reader stopped waiting for it.
struct GuardedSecretStore::Ticket {
  bool abandoned = false;  // Guarded by Core::lock.
};

// A reader's time-out timer, handed from the setup of its wait, which may
// still run on another thread when the wait ends.
struct GuardedSecretStore::TimerSlot {
  std::mutex mutex;  // Guards the field below.
  std::shared_ptr<ScheduledCall> call;

  void set(std::shared_ptr<ScheduledCall> armed) {
    std::lock_guard lock(mutex);
    call = std::move(armed);
  }
  std::shared_ptr<ScheduledCall> take() {
    std::lock_guard lock(mutex);
    return std::move(call);
  }
};

// "The read is done", told to a reader that may start waiting before or
// after the read finishes.
struct GuardedSecretStore::ReadSignal {
  std::mutex mutex;  // Guards the fields below.
  bool finished = false;
  std::shared_ptr<PendingCompletion<bool>> waiter;

  void finish() {
    std::shared_ptr<PendingCompletion<bool>> w;
    {
      std::lock_guard lock(mutex);
      finished = true;
      w = std::move(waiter);
    }
    if (w) w->complete({}, true);
  }
  // Returns false when the read is already done (then `w` is not kept).
  bool attach(std::shared_ptr<PendingCompletion<bool>> w) {
    std::lock_guard lock(mutex);
    if (finished) return false;
    waiter = std::move(w);
    return true;
  }
};

GuardedSecretStore::GuardedSecretStore(std::shared_ptr<SecretStore> base, TollyClock& clock,
                                       double timeout, double writeTimeout)
    : clock_(clock), core_(std::make_shared<Core>(std::move(base), timeout)) {
  core_->writeTimeout = writeTimeout;
  core_->clock = &clock_;
  core_->reads = &readThread_;
}

GuardedSecretStore::~GuardedSecretStore() {
  std::function<void(UUID)> dropped;
  std::vector<std::shared_ptr<ScheduledCall>> retries;
  {
    std::lock_guard lock(core_->lock);
    core_->closed = true;
    dropped.swap(core_->onResolved);
    core_->onWritten = nullptr;
    for (auto& [id, entry] : core_->cache) {
      if (entry.retry) retries.push_back(std::move(entry.retry));
    }
  }
  for (const auto& retry : retries) retry->cancel();
  std::lock_guard telling(core_->callbackLock);  // Waits for a call under way.
  core_->closedForCallbacks = true;
}

bool GuardedSecretStore::Core::anyPendingLocked() const {
  for (const auto& [id, entry] : cache) {
    if (entry.kind == EntryKind::pending) return true;
  }
  return false;
}

void GuardedSecretStore::Core::read(const UUID& id, long noted,
                                    const std::shared_ptr<Ticket>& ticket,
                                    const std::shared_ptr<ReadSignal>& signal) {
  const SecretLookup answer = base->lookup(id);  // The call that may block.
  std::function<void(UUID)> tell;
  int failures = 0;
  {
    std::lock_guard guard(lock);
    auto gen = generation.find(id);
    auto entry = cache.find(id);
    const bool current = (gen == generation.end() ? 0 : gen->second) == noted &&
                         entry != cache.end() && entry->second.kind != EntryKind::known;
    if (current) {
      if (answer.outcome == SecretLookup::Outcome::failed) {
        // Says nothing about the password: no answer to keep, a reason to
        // show, and another read later.
        Entry& e = entry->second;
        e.kind = EntryKind::failed;
        e.problem = answer.problem;
        failures = ++e.failures;
      } else {
        entry->second = Entry{EntryKind::known, answer.password, {}, 0, nullptr};
        if (ticket->abandoned && !closed) tell = onResolved;
      }
    }
    if (!anyPendingLocked()) stuck = false;
  }
  signal->finish();
  if (failures > 0) scheduleRetry(shared_from_this(), id, failures);
  if (tell) {
    // Held while telling, so the owner's destructor waits for a call already
    // under way instead of leaving it to run into a destroyed owner.
    std::lock_guard telling(callbackLock);
    if (!closedForCallbacks) tell(id);
  }
}

void GuardedSecretStore::Core::scheduleRetry(const std::shared_ptr<Core>& core, const UUID& id,
                                             int failures) {
  constexpr int last = static_cast<int>(std::size(kRetryDelays)) - 1;
  const double delay = kRetryDelays[std::min(failures - 1, last)];
  TollyClock* clock;
  {
    std::lock_guard guard(core->lock);
    if (core->closed) return;
    clock = core->clock;
  }
  // Armed outside the lock: a clock may run due calls under its own lock.
  auto call = clock->schedule(delay, [weak = std::weak_ptr<Core>(core), id, failures] {
    if (auto alive = weak.lock()) retry(alive, id, failures);
  });
  std::lock_guard guard(core->lock);
  auto entry = core->cache.find(id);
  if (core->closed || entry == core->cache.end() || entry->second.kind != EntryKind::failed ||
      entry->second.failures != failures) {
    call->cancel();
    return;
  }
  entry->second.retry = std::move(call);
}

void GuardedSecretStore::Core::retry(const std::shared_ptr<Core>& core, const UUID& id, int failures) {
  std::lock_guard guard(core->lock);
  auto entry = core->cache.find(id);
  // A reader, a write or a newer failure took over meanwhile.
  if (core->closed || entry == core->cache.end() || entry->second.kind != EntryKind::failed ||
      entry->second.failures != failures) {
    return;
  }
  entry->second.retry.reset();
  const auto gen = core->generation.find(id);
  const long noted = gen == core->generation.end() ? 0 : gen->second;
  auto ticket = std::make_shared<Ticket>();
  ticket->abandoned = true;  // Nobody waits: an answer is told through onResolved.
  core->reads->post([core, id, noted, ticket] {
    core->read(id, noted, ticket, std::make_shared<ReadSignal>());
  });
}

asio::awaitable<std::optional<std::string>> GuardedSecretStore::password(UUID id) {
  auto ticket = std::make_shared<Ticket>();
  long noted = 0;
  bool wasStuck = false;
  double wait = 0;
  {
    std::lock_guard lock(core_->lock);
    std::shared_ptr<ScheduledCall> retry;
    if (auto it = core_->cache.find(id); it != core_->cache.end()) {
      // Known: the answer. Pending: a read is on its way; do not start another.
      if (it->second.kind != EntryKind::failed) {
        co_return it->second.kind == EntryKind::known ? it->second.value : std::nullopt;
      }
      // Failed: this reader asks again now, in place of the planned retry.
      retry = std::move(it->second.retry);
    }
    if (retry) retry->cancel();
    core_->cache[id] = Entry{EntryKind::pending, std::nullopt, {}, 0, nullptr};
    if (auto gen = core_->generation.find(id); gen != core_->generation.end()) noted = gen->second;
    wasStuck = core_->stuck;
    if (wasStuck) ticket->abandoned = true;
    wait = core_->timeout;
  }

  auto signal = std::make_shared<ReadSignal>();
  readThread_.post([core = core_, id, noted, ticket, signal] { core->read(id, noted, ticket, signal); });

  bool cancelled = false;
  if (!wasStuck) {
    std::error_code ec;
    auto slot = std::make_shared<TimerSlot>();
    // Bound before co_await: g++ 12 destroys a co_await operand's
    // temporaries twice, and this one owns shared pointers.
    auto answered = awaitCompletion<bool>(
        asio::redirect_error(asio::use_awaitable, ec),
        [this, signal, slot, wait](std::shared_ptr<PendingCompletion<bool>> pending) {
          // Once either completion is armed, this task may resume on another
          // thread and end, taking this function object with it: copy what
          // the setup needs onto the stack first, and arm the read last
          // (found by AddressSanitizer and ThreadSanitizer).
          TollyClock& clock = clock_;
          const auto readSignal = signal;
          const auto timerSlot = slot;
          const double seconds = wait;
          timerSlot->set(clock.schedule(seconds, [pending] { pending->complete({}, false); }));
          if (!readSignal->attach(pending)) pending->complete({}, true);
        });
    const bool inTime = co_await std::move(answered);
    if (auto armed = slot->take()) armed->cancel();
    cancelled = static_cast<bool>(ec);
    if (inTime && !cancelled) {
      std::lock_guard lock(core_->lock);
      auto it = core_->cache.find(id);
      co_return it != core_->cache.end() && it->second.kind == EntryKind::known ? it->second.value
                                                                              : std::nullopt;
    }
  }

  {
    std::lock_guard lock(core_->lock);
    auto it = core_->cache.find(id);
    if (it != core_->cache.end() && it->second.kind == EntryKind::known && !cancelled) {
      co_return it->second.value;
    }
    ticket->abandoned = true;
    if (it != core_->cache.end() && it->second.kind == EntryKind::pending && !cancelled) {
      core_->stuck = true;
      core_->log.error("keyring did not answer for camera " + id.string() +
                       " in time; reporting it as needs password");
    }
  }
  if (cancelled) throw Cancelled();
  co_return std::nullopt;
}

void GuardedSecretStore::Core::write(const UUID& id, const std::optional<std::string>& password,
                                     const std::shared_ptr<PendingCompletion<WriteEnd>>& pending) {
  const bool ok = base->setPassword(password, id);  // The call that may block.
  std::shared_ptr<ScheduledCall> retry;
  std::function<void(UUID)> tell;
  {
    std::lock_guard lock(this->lock);
    ++generation[id];  // Any read under way is now stale.
    if (auto it = cache.find(id); it != cache.end()) retry = std::move(it->second.retry);
    if (ok) {
      cache[id] = Entry{EntryKind::known, password, {}, 0, nullptr};
      if (!closed) tell = onWritten;
    } else {
      cache.erase(id);
    }
    if (!anyPendingLocked()) stuck = false;
  }
  if (retry) retry->cancel();
  if (!ok) log.error("could not save the password of camera " + id.string() + " in the secret store");
  // A writer that gave up has its answer already; only onWritten tells.
  pending->complete({}, ok ? WriteEnd::saved : WriteEnd::failed);
  if (tell) {
    std::lock_guard telling(callbackLock);
    if (!closedForCallbacks) tell(id);
  }
}

asio::awaitable<GuardedSecretStore::Write> GuardedSecretStore::setPassword(std::optional<std::string> password,
                                                                          UUID id) {
  if (password && password->empty()) password.reset();
  double wait = 0;
  {
    std::lock_guard lock(core_->lock);
    wait = core_->writeTimeout;
  }
  std::error_code ec;
  auto slot = std::make_shared<TimerSlot>();
  // Bound before co_await (see password()).
  auto written = awaitCompletion<WriteEnd>(
      asio::redirect_error(asio::use_awaitable, ec),
      [this, id, slot, wait, &password](std::shared_ptr<PendingCompletion<WriteEnd>> pending) {
        // Copied to the stack and the write queued last: once it is queued
        // this task may resume on another thread (see password()).
        TollyClock& clock = clock_;
        SerialThread& writes = writeThread_;
        const auto core = core_;
        const auto timerSlot = slot;
        const double seconds = wait;
        timerSlot->set(clock.schedule(seconds, [pending] { pending->complete({}, WriteEnd::timedOut); }));
        writes.post([core, id, password = std::move(password), pending] { core->write(id, password, pending); });
      });
  const WriteEnd end = co_await std::move(written);
  if (auto armed = slot->take()) armed->cancel();
  if (ec) throw Cancelled();
  switch (end) {
    case WriteEnd::saved:
      co_return Write{true, {}};
    case WriteEnd::timedOut:
      core_->log.error("the secret store did not take the password of camera " + id.string() +
                       " in time; it still may");
      co_return Write{false, kWriteUnanswered};
    case WriteEnd::failed:
      break;
  }
  co_return Write{false, {}};
}

asio::awaitable<std::optional<int>> GuardedSecretStore::forgetAllBut(std::vector<UUID> keep) {
  double wait = 0;
  {
    std::lock_guard lock(core_->lock);
    wait = core_->writeTimeout;
  }
  std::error_code ec;
  auto slot = std::make_shared<TimerSlot>();
  auto done = awaitCompletion<int>(
      asio::redirect_error(asio::use_awaitable, ec),
      [this, slot, wait, &keep](std::shared_ptr<PendingCompletion<int>> pending) {
        TollyClock& clock = clock_;
        SerialThread& writes = writeThread_;
        const auto core = core_;
        const auto timerSlot = slot;
        const double seconds = wait;
        timerSlot->set(clock.schedule(seconds, [pending] { pending->complete({}, -1); }));
        writes.post([core, keep = std::move(keep), pending] {
          const auto stored = core->base->storedIDs();
          if (!stored) {
            pending->complete({}, -1);
            return;
          }
          int removed = 0;
          for (const UUID& id : *stored) {
            if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
            if (!core->base->setPassword(std::nullopt, id)) continue;
            ++removed;
            std::lock_guard lock(core->lock);
            ++core->generation[id];
            core->cache[id] = Entry{EntryKind::known, std::nullopt, {}, 0, nullptr};
          }
          if (removed > 0) {
            core->log.notice("removed the passwords of " + std::to_string(removed) +
                             " cameras that no longer exist");
          }
          pending->complete({}, removed);
        });
      });
  const int removed = co_await std::move(done);
  if (auto armed = slot->take()) armed->cancel();
  if (ec) throw Cancelled();
  if (removed < 0) co_return std::nullopt;
  co_return removed;
}

bool GuardedSecretStore::isPending(const UUID& id) const {
  std::lock_guard lock(core_->lock);
  auto it = core_->cache.find(id);
  return it != core_->cache.end() && it->second.kind == EntryKind::pending;
}

std::optional<std::string> GuardedSecretStore::problem(const UUID& id) const {
  std::lock_guard lock(core_->lock);
  auto it = core_->cache.find(id);
  if (it == core_->cache.end() || it->second.kind != EntryKind::failed) return std::nullopt;
  return it->second.problem;
}

std::vector<UUID> GuardedSecretStore::pendingIDs() const {
  std::lock_guard lock(core_->lock);
  std::vector<UUID> ids;
  for (const auto& [id, entry] : core_->cache) {
    if (entry.kind == EntryKind::pending) ids.push_back(id);
  }
  return ids;
}

bool GuardedSecretStore::isStuck() const {
  std::lock_guard lock(core_->lock);
  return core_->stuck;
}

double GuardedSecretStore::timeout() const {
  std::lock_guard lock(core_->lock);
  return core_->timeout;
}

void GuardedSecretStore::setTimeout(double seconds) {
  std::lock_guard lock(core_->lock);
  core_->timeout = seconds;
}

void GuardedSecretStore::setOnResolved(std::function<void(UUID)> onResolved) {
  std::lock_guard lock(core_->lock);
  core_->onResolved = std::move(onResolved);
}

void GuardedSecretStore::setOnWritten(std::function<void(UUID)> onWritten) {
  std::lock_guard lock(core_->lock);
  core_->onWritten = std::move(onWritten);
}

}  // namespace tolly
