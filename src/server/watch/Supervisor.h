#pragma once

#include "core/model/CameraConfig.h"
#include "core/model/TollyClock.h"
#include "core/model/UUID.h"
#include "server/watch/CameraWatcher.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

// Owns one CameraWatcher per configured camera. reconcile() brings the set in
// line with the stored cameras: new ones start, removed ones stop, a camera
// whose address, login, password or substream changed gets a fresh watcher,
// one that is only reached another way (through the relay, or directly
// again) keeps its watcher on a new source, so a cry under way goes on, and
// a camera that was only renamed keeps its watcher.
//
// State lives on the supervisor's strand; every operation hops onto it and
// waits for the watcher operations it calls (each watcher has its own strand
// on the same executor). Callers serialise reconciliations; snapshots and the
// network hint may run while one waits on a watcher. Must outlive its
// operations; call stopAll() before destroying it.
class Supervisor {
public:
  struct WatchedCamera {
    CameraConfig camera;
    std::optional<std::string> password;  // Absent while unknown.
    // Set when the camera must not be opened yet: why ("Needs password: ...").
    // Its watcher then shows that reason instead of connecting.
    std::optional<std::string> held = std::nullopt;
    // The camera as stored when `camera` is a way to reach it (the relay);
    // absent: `camera` is the stored one.
    std::optional<CameraConfig> stored = std::nullopt;
  };

  // `executor` runs the supervisor's strand and every watcher's.
  Supervisor(asio::any_io_executor executor, CameraWatcher::Setup setup);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // `cameras` in the store's order.
  asio::awaitable<void> reconcile(std::vector<WatchedCamera> cameras);
  // Passes the hint to every watcher.
  asio::awaitable<void> networkBecameAvailable();
  // One per camera of the last reconciliation, in its order.
  asio::awaitable<std::vector<WatcherSnapshot>> snapshots();
  // Stops every watcher; from then on reconcile() starts none.
  asio::awaitable<void> stopAll();

  // What a watcher connects to, as lower-case SHA-256 hex; the name is not
  // part of it. Kept only in memory.
  static std::string fingerprint(const CameraConfig& camera, const std::optional<std::string>& password,
                                 const std::optional<std::string>& held = std::nullopt);

private:
  struct Entry {
    std::shared_ptr<CameraWatcher> watcher;
    std::string identity;  // fingerprint() the watcher was made with.
    std::string place;     // The stored camera's address, login and substream.
    bool viaRelay = false;
    bool held = false;
  };

  // Strand only.
  asio::awaitable<void> reconcileHere(std::vector<WatchedCamera> cameras);
  asio::awaitable<void> startWatcher(const WatchedCamera& wanted, std::string identity);
  std::vector<std::shared_ptr<CameraWatcher>> watchers() const;  // Map order.

  // Constant after construction.
  const asio::any_io_executor executor_;
  const CameraWatcher::Setup setup_;
  asio::strand<asio::any_io_executor> strand_;

  // Strand only.
  std::map<UUID, Entry> entries_;
  std::vector<UUID> order_;
  bool stopped_ = false;
};

}  // namespace tolly
