#include "server/storage/GuardedSecretStore.h"

#include "core/model/Cancelled.h"
#include "core/model/PendingCompletion.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace tolly {

// One per read: whether the reader stopped waiting for it.
struct GuardedSecretStore::Ticket {
  bool abandoned = false;  // Guarded by Core::lock.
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
                                       double timeout)
    : clock_(clock), core_(std::make_shared<Core>(std::move(base), timeout)) {}

GuardedSecretStore::~GuardedSecretStore() {
  std::function<void(UUID)> dropped;
  {
    std::lock_guard lock(core_->lock);
    core_->closed = true;
    dropped.swap(core_->onResolved);
  }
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
  {
    std::lock_guard guard(lock);
    auto gen = generation.find(id);
    auto entry = cache.find(id);
    const bool current = (gen == generation.end() ? 0 : gen->second) == noted &&
                         entry != cache.end() && entry->second.kind == EntryKind::pending;
    if (current) {
      if (answer.outcome == SecretLookup::Outcome::failed) {
        // Says nothing about the password: ask again at the next read.
        cache.erase(entry);
      } else {
        entry->second = Entry{EntryKind::known, answer.password};
        if (ticket->abandoned && !closed) tell = onResolved;
      }
    }
    if (!anyPendingLocked()) stuck = false;
  }
  signal->finish();
  if (tell) {
    // Held while telling, so the owner's destructor waits for a call already
    // under way instead of leaving it to run into a destroyed owner.
    std::lock_guard telling(callbackLock);
    if (!closedForCallbacks) tell(id);
  }
}

asio::awaitable<std::optional<std::string>> GuardedSecretStore::password(UUID id) {
  auto ticket = std::make_shared<Ticket>();
  long noted = 0;
  bool wasStuck = false;
  double wait = 0;
  {
    std::lock_guard lock(core_->lock);
    if (auto it = core_->cache.find(id); it != core_->cache.end()) {
      // Known: the answer. Pending: a read is on its way; do not start another.
      co_return it->second.kind == EntryKind::known ? it->second.value : std::nullopt;
    }
    core_->cache[id] = Entry{EntryKind::pending, std::nullopt};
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
    std::shared_ptr<ScheduledCall> timer;
    const bool inTime = co_await awaitCompletion<bool>(
        asio::redirect_error(asio::use_awaitable, ec),
        [&](std::shared_ptr<PendingCompletion<bool>> pending) {
          if (!signal->attach(pending)) {
            pending->complete({}, true);
            return;
          }
          timer = clock_.schedule(wait, [pending] { pending->complete({}, false); });
        });
    if (timer) timer->cancel();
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

asio::awaitable<bool> GuardedSecretStore::setPassword(std::optional<std::string> password, UUID id) {
  if (password && password->empty()) password.reset();
  std::error_code ec;
  const bool saved = co_await awaitCompletion<bool>(
      asio::redirect_error(asio::use_awaitable, ec),
      [&](std::shared_ptr<PendingCompletion<bool>> pending) {
        writeThread_.post([core = core_, id, password = std::move(password), pending] {
          const bool ok = core->base->setPassword(password, id);
          {
            std::lock_guard lock(core->lock);
            ++core->generation[id];  // Any read under way is now stale.
            if (ok) {
              core->cache[id] = Entry{EntryKind::known, password};
            } else {
              core->cache.erase(id);
            }
            if (!core->anyPendingLocked()) core->stuck = false;
          }
          if (!ok) {
            core->log.error("could not save the password of camera " + id.string() +
                            " in the secret store");
          }
          pending->complete({}, ok);
        });
      });
  if (ec) throw Cancelled();
  co_return saved;
}

bool GuardedSecretStore::isPending(const UUID& id) const {
  std::lock_guard lock(core_->lock);
  auto it = core_->cache.find(id);
  return it != core_->cache.end() && it->second.kind == EntryKind::pending;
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

}  // namespace tolly
