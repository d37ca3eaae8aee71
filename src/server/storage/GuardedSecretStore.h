#pragma once

#include "core/diagnostics/Log.h"
#include "core/model/PendingCompletion.h"
#include "core/model/SerialThread.h"
#include "core/model/TollyClock.h"
#include "server/storage/SecretStore.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolly {

// The server's only way to camera passwords. A keyring read can block for a
// long time (an unlock prompt nobody sees), so reads of the base store run on
// a serial read thread ("tolly.keyread"), one at a time, and a reader waits at
// most `timeout` seconds of the clock for the answer. A camera whose read is
// still out is `pending`: it reads as absent (the camera needs its password)
// and no second read is started. When that late read finally answers, its
// answer is kept and onResolved(id) tells the server, which reconciles.
//
// Answers ("found", "not found") are cached for the life of the object, so
// the base store is read about once per camera. A read that fails (a locked
// keyring, a damaged file) is no answer: the camera reads as absent with its
// problem() told, the next reader asks again, and the store itself asks
// again after 5, 10, 30, then every 60 s of the clock until it answers; that
// answer comes through onResolved. After one read timed out the store is
// "stuck": readers no longer wait at all until no read is outstanding.
//
// Writes run on a serial write thread ("tolly.keywrite"), so they are not
// held up by a blocked read; a read that finishes after a write of the same
// camera is thrown away (the written value wins). A writer waits at most
// `writeTimeout` seconds: a locked keyring must not hold a camera edit (and
// every edit queued behind it) forever. A write that lands after its writer
// gave up still takes effect, and onWritten tells the server so.
//
// Threads: password() and setPassword() are coroutines for any executor and
// never block the thread they run on; the other members may be called from
// any thread. The base store is called only on the two threads above.
// onResolved runs on the read thread. Do not build a std::string temporary
// inside the co_await expression (a g++ 12 fault); bind the awaitable first.
class GuardedSecretStore {
public:
  enum class EntryKind { known, pending, failed };
  // Seconds between the retries of a failed read; the last one repeats.
  static constexpr double kRetryDelays[] = {5, 10, 30, 60};
  // Seconds a writer waits for the base store.
  static constexpr double kWriteTimeout = 10;
  // Why a write was not confirmed, for "Could not save: " + problem.
  static constexpr const char* kWriteUnanswered =
      "the keyring has not answered (check for a keyring unlock dialog)";

  // The outcome of setPassword. `problem` says why it was not saved, when
  // that is known; it never holds a password.
  struct Write {
    bool saved = false;
    std::string problem;
    explicit operator bool() const { return saved; }
  };

  // `clock` must outlive this object. The server uses a 3 s timeout.
  GuardedSecretStore(std::shared_ptr<SecretStore> base, TollyClock& clock, double timeout = 3.0,
                     double writeTimeout = kWriteTimeout);
  // Drops queued reads and writes; a base call still running finishes on its
  // own, and its answer goes nowhere.
  ~GuardedSecretStore();
  GuardedSecretStore(const GuardedSecretStore&) = delete;
  GuardedSecretStore& operator=(const GuardedSecretStore&) = delete;

  // The camera's password, or absent (none stored, the store failed, or the
  // read is pending). Completes within `timeout`, at once from the cache,
  // while a read of the camera is pending, or while the store is stuck.
  // Throws Cancelled when the awaiting task is cancelled.
  asio::awaitable<std::optional<std::string>> password(UUID id);

  // Stores the password (absent or empty removes it) and returns whether the
  // base store took it within `writeTimeout` seconds of the clock. On
  // failure the cached answer is dropped, so the next read asks the store.
  // Throws Cancelled when the awaiting task is cancelled.
  asio::awaitable<Write> setPassword(std::optional<std::string> password, UUID id);

  // Removes the password of every camera not in `keep` (left by a hub
  // killed between removing a camera and its password) and logs how many;
  // returns that number, or absent when the base store cannot list its
  // items or did not answer within `writeTimeout`. Runs in the order of the
  // writes: call it before edits can begin.
  asio::awaitable<std::optional<int>> forgetAllBut(std::vector<UUID> keep);

  bool isPending(const UUID& id) const;
  // Why the camera's password could not be read, while its last read failed.
  std::optional<std::string> problem(const UUID& id) const;
  std::vector<UUID> pendingIDs() const;  // In no particular order.
  bool isStuck() const;

  double timeout() const;
  void setTimeout(double seconds);
  // Called with the camera's id when a read its caller gave up on answers
  // (found or not found). Runs on the read thread; must not block for long.
  void setOnResolved(std::function<void(UUID)> onResolved);
  // Called with the camera's id after every write the base store took, on
  // time or late, so the watchers and the relay follow the new password.
  // Runs on the write thread; must not block for long.
  void setOnWritten(std::function<void(UUID)> onWritten);

private:
  struct Entry {
    EntryKind kind = EntryKind::pending;
    std::optional<std::string> value;  // For known: the password, absent meaning none.
    std::string problem;                // For failed: why.
    int failures = 0;                   // Failed reads in a row.
    std::shared_ptr<ScheduledCall> retry;  // For failed: the next read.
  };
  enum class WriteEnd { saved, failed, timedOut };
  struct Ticket;
  struct ReadSignal;
  struct TimerSlot;

  // Shared with queued jobs, so a read that outlives this object touches
  // nothing freed.
  struct Core : std::enable_shared_from_this<Core> {
    Core(std::shared_ptr<SecretStore> b, double t) : base(std::move(b)), timeout(t) {}

    const std::shared_ptr<SecretStore> base;
    const Logger log{"com.quarnel.tollymac", "server"};
    TollyClock* clock = nullptr;      // Set once; used only while !closed.
    SerialThread* reads = nullptr;    // Set once; posted to only under `lock` while !closed.

    mutable std::mutex lock;  // Guards the fields below; never held while calling out.
    double timeout;
    std::unordered_map<UUID, Entry> cache;
    std::unordered_map<UUID, long> generation;  // Writes made per camera; absent is 0.
    std::function<void(UUID)> onResolved;
    std::function<void(UUID)> onWritten;
    double writeTimeout = kWriteTimeout;
    bool stuck = false;
    bool closed = false;  // The owner is gone: nobody is told any more.

    std::mutex callbackLock;          // Held around onResolved and onWritten calls; guards the flag below.
    bool closedForCallbacks = false;  // Set by the owner's destructor.

    bool anyPendingLocked() const;
    // Runs on the read thread.
    void read(const UUID& id, long generation, const std::shared_ptr<Ticket>& ticket,
              const std::shared_ptr<ReadSignal>& signal);
    // Runs on the write thread; completes `pending` unless the writer gave up.
    void write(const UUID& id, const std::optional<std::string>& password,
               const std::shared_ptr<PendingCompletion<WriteEnd>>& pending);
    // Arms the next read of a camera whose read failed for the `failures`th time.
    static void scheduleRetry(const std::shared_ptr<Core>& core, const UUID& id, int failures);
    static void retry(const std::shared_ptr<Core>& core, const UUID& id, int failures);
  };

  TollyClock& clock_;
  const std::shared_ptr<Core> core_;
  SerialThread readThread_{"tolly.keyread"};
  SerialThread writeThread_{"tolly.keywrite"};
};

}  // namespace tolly
