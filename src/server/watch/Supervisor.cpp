/*
 * Keeps the map of watchers in step with the wanted cameras, on the supervisor's strand. Each
 * public operation is spawned on that strand and awaited by its caller. reconcileHere first stops
 * unwanted watchers, then walks the wanted list and compares fingerprints to choose, per camera,
 * whether to start, rename, switch source or replace. Each entry holds its watcher with the
 * identity and place fingerprints it was made under, and order_ keeps the last reconciliation's
 * order for snapshots. stopAll sets a flag that a running or later reconciliation checks before it
 * starts anything.
 */
#include "server/watch/Supervisor.h"

#include "server/storage/SecureHash.h"
#include "server/watch/HeldCameraSource.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <set>
#include <stdexcept>

namespace tolly {
namespace {

// What a held camera shows as its next try; the secret store asks again
// within this and a new answer replaces the watcher at once.
constexpr double kHeldRetrySeconds = 60;

}  // namespace
Supervisor::Supervisor(asio::any_io_executor executor, CameraWatcher::Setup setup)
    : executor_(std::move(executor)), setup_(std::move(setup)), strand_(asio::make_strand(executor_)) {}

// Joins the fields with a separator byte before hashing, so field boundaries count: url "a" with
// username "b" differs from url "ab" with no username. An absent field and an empty one hash
// alike.
std::string Supervisor::fingerprint(const CameraConfig& camera, const std::optional<std::string>& password,
                                    const std::optional<std::string>& held) {
  std::string joined = camera.url;
  for (const auto* part : {&camera.username, &password, &camera.substreamURL}) {
    joined += '\x01';
    joined += part->value_or("");
  }
  // A held reason adds another separator and the reason, so holding, releasing or rewording the
  // hold changes the identity and leads to a fresh watcher.
  if (held) joined += '\x02' + *held;
  return SecureHash::sha256Hex(joined);
}

// The whole reconciliation runs on the strand, and the caller resumes when it has finished.
asio::awaitable<void> Supervisor::reconcile(std::vector<WatchedCamera> cameras) {
  return asio::co_spawn(
      strand_, [this, cameras = std::move(cameras)]() -> asio::awaitable<void> {
        auto op = reconcileHere(cameras);
        co_await std::move(op);
      },
      asio::use_awaitable);
}

asio::awaitable<void> Supervisor::reconcileHere(std::vector<WatchedCamera> cameras) {
  // stopAll() may run while this waits on a watcher: from then on nothing
  // more is started.
  if (stopped_) co_return;
  std::set<UUID> wanted;
  for (const WatchedCamera& c : cameras) wanted.insert(c.camera.id);

  // Ids first: the map may change while a watcher is being stopped.
  std::vector<UUID> unwanted;
  // Ids are collected before any await, because a stopAll() during a watcher's stop clears
  // entries_.
  for (const auto& [id, entry] : entries_) {
    if (!wanted.count(id)) unwanted.push_back(id);
  }
  for (const UUID& id : unwanted) {
    // Looked up again: the map may have changed while an earlier watcher in this loop was
    // stopping.
    const auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    const auto watcher = it->second.watcher;
    co_await watcher->stop();
    const auto now = entries_.find(id);
    // Erased only if the entry still holds the watcher just stopped; stopAll() may have cleared it
    // meanwhile.
    if (now != entries_.end() && now->second.watcher == watcher) entries_.erase(now);
  }

  std::set<UUID> seen;
  std::vector<UUID> order;
  for (const WatchedCamera& c : cameras) {
    if (stopped_) co_return;
    if (!seen.insert(c.camera.id).second) continue;  // A repeated id is one camera.
    order.push_back(c.camera.id);
    // Identity covers address, login, password, substream and hold. Place covers only the stored
    // camera, without a password, so the relay route and the direct route to one camera share a
    // place.
    std::string identity = fingerprint(c.camera, c.password, c.held);
    const std::string place = fingerprint(c.stored.value_or(c.camera), std::nullopt);
    const auto it = entries_.find(c.camera.id);
    if (it == entries_.end()) {
      auto start = startWatcher(c, std::move(identity));
      co_await std::move(start);
    } else if (it->second.identity == identity) {
      const auto watcher = it->second.watcher;
      auto rename = watcher->rename(c.camera.name);
      co_await std::move(rename);
    } else if (it->second.viaRelay != c.stored.has_value() && it->second.place == place && !it->second.held &&
               !c.held) {
      // The same camera reached another way: a cry under way goes on.
      const auto watcher = it->second.watcher;
      // Reached only when the route flips between relay and direct, the stored camera is
      // unchanged, and neither the old nor the new camera is held. Place already matched, so it
      // needs no update.
      it->second.identity = std::move(identity);
      it->second.viaRelay = c.stored.has_value();
      auto change = watcher->switchSource(c.camera, c.password);
      co_await std::move(change);
    } else {
      // For any other difference the old watcher is stopped before a fresh one is made, and
      // startWatcher then overwrites the entry.
      const auto old = it->second.watcher;
      co_await old->stop();
      // stopAll() may have run while the old watcher was stopping.
      if (stopped_) co_return;
      auto start = startWatcher(c, std::move(identity));
      co_await std::move(start);
    }
  }
  // Only a reconciliation that runs to the end replaces the order. An early return keeps the
  // previous order, and snapshots skip ids that are no longer in the map.
  order_ = std::move(order);
}

asio::awaitable<void> Supervisor::startWatcher(const WatchedCamera& wanted, std::string identity) {
  // A copy, so a held camera's factory replaces the source factory of this watcher only.
  CameraWatcher::Setup setup = setup_;
  if (wanted.held) {
    // Ignores the config and password and always makes a source that shows the hold reason,
    // retrying in kHeldRetrySeconds.
    setup.makeSource = [reason = *wanted.held](const CameraConfig&, const std::optional<std::string>&) {
      return std::make_shared<HeldCameraSource>(reason, kHeldRetrySeconds);
    };
  }
  const auto watcher = CameraWatcher::create(executor_, wanted.camera, wanted.password, std::move(setup));
  // Recorded before start() is awaited, so snapshots and hints that run meanwhile already find the
  // watcher.
  entries_[wanted.camera.id] =
      Entry{watcher, std::move(identity), fingerprint(wanted.stored.value_or(wanted.camera), std::nullopt),
            wanted.stored.has_value(), wanted.held.has_value()};
  co_await watcher->start();
}

// Copies the pointers in UUID order, so callers can await each watcher while the map changes.
std::vector<std::shared_ptr<CameraWatcher>> Supervisor::watchers() const {
  std::vector<std::shared_ptr<CameraWatcher>> all;
  for (const auto& [id, entry] : entries_) all.push_back(entry.watcher);
  return all;
}

asio::awaitable<void> Supervisor::networkBecameAvailable() {
  return asio::co_spawn(
      strand_, [this]() -> asio::awaitable<void> {
        const auto all = watchers();
        // Watchers are awaited one at a time, in UUID order.
        for (const auto& watcher : all) co_await watcher->networkBecameAvailable();
      },
      asio::use_awaitable);
}

asio::awaitable<std::vector<WatcherSnapshot>> Supervisor::snapshots() {
  return asio::co_spawn(
      strand_, [this]() -> asio::awaitable<std::vector<WatcherSnapshot>> {
        // Watchers are gathered before the first await. Ids in order_ with no entry are skipped,
        // so the result can be shorter than order_.
        std::vector<std::shared_ptr<CameraWatcher>> inOrder;
        for (const UUID& id : order_) {
          if (const auto it = entries_.find(id); it != entries_.end()) inOrder.push_back(it->second.watcher);
        }
        std::vector<WatcherSnapshot> all;
        for (const auto& watcher : inOrder) {
          auto op = watcher->snapshot();
          WatcherSnapshot snapshot = co_await std::move(op);
          all.push_back(std::move(snapshot));
        }
        co_return all;
      },
      asio::use_awaitable);
}

asio::awaitable<void> Supervisor::stopAll() {
  return asio::co_spawn(
      strand_, [this]() -> asio::awaitable<void> {
        // Set before the first await, so a reconciliation resuming in between starts nothing more.
        stopped_ = true;
        const auto all = watchers();
        for (const auto& watcher : all) co_await watcher->stop();
        // Cleared only after every stop has finished.
        entries_.clear();
        order_.clear();
      },
      asio::use_awaitable);
}

}  // namespace tolly
