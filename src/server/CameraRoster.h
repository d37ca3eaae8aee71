#pragma once

#include "core/model/AsyncSerial.h"
#include "core/model/CameraConfig.h"
#include "core/model/CameraEndpoint.h"
#include "core/model/UUID.h"
#include "server/SleepInhibitor.h"
#include "server/relay/RelayOptions.h"
#include "server/relay/RelayReader.h"
#include "server/relay/RelaySource.h"
#include "server/watch/WatchList.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolly {

class AlertCenter;
class GuardedSecretStore;
class RelayService;
class Store;
class Supervisor;
struct ConnectionState;

// Keeps what watches the cameras in line with what is stored: the alert
// center's camera list, the relay's file (cameras with their passwords,
// paired phones as readers), the watchers (each reading through the relay
// while it is usable, else from its camera with the stored password) and the
// sleep hold while any camera is watched.
//
// Every part given must outlive the roster. Any thread. Reconciliations run
// one at a time, in call order; once close() is called they do nothing.
class CameraRoster {
public:
  struct Setup {
    Store& store;
    GuardedSecretStore& secrets;
    Supervisor& supervisor;
    RelayService& relay;
    AlertCenter& alerts;
    std::shared_ptr<SleepInhibitor> inhibitor;
    RelayOptions relayOptions;
    asio::any_io_executor executor;  // The event loop.
    asio::any_io_executor blocking;  // For the sleep hold's bus calls.
  };

  explicit CameraRoster(Setup setup);
  ~CameraRoster();  // Call stop() first.
  CameraRoster(const CameraRoster&) = delete;
  CameraRoster& operator=(const CameraRoster&) = delete;

  // Brings the alert center, the relay, the watchers and the sleep hold in
  // line with the stored cameras.
  asio::awaitable<void> reconcile();
  // The paired phones changed: the relay's readers are written again with
  // the cameras it was last given; the watchers are left alone.
  asio::awaitable<void> reconcileReaders();
  // Hands the stored cameras (with their passwords) and paired phones to the relay.
  asio::awaitable<void> configureRelay();

  // Where a live picture of the camera is read: what its watcher opens (the
  // relay while it is usable, else the camera with its stored password), or
  // the text saying why the camera cannot be opened now.
  asio::awaitable<std::variant<CameraEndpoint, std::string>> watchEndpoint(UUID id);
  // For a watcher reading through the relay: the camera's own failure behind
  // the relay's refusal, as the relay reports it; nullopt otherwise.
  std::optional<ConnectionState> explain(const CameraConfig& camera, const ConnectionState& state) const;

  // A sleep hold is held: some camera is watched.
  bool preventsSleep() const;
  // Reconciliations asked for from now on do nothing. Any thread, at once.
  void close();
  // close(), then waits for the reconciliation under way.
  asio::awaitable<void> stop();
  // Lets the sleep hold go: last, once the watchers have stopped.
  void releaseSleepHold();

private:
  asio::awaitable<void> reconcileNow();
  asio::awaitable<void> configureRelayNow();
  asio::awaitable<void> updateSleepHold(bool watching);
  // The camera as the hub reads it through the relay: as its own user.
  CameraConfig relayedCamera(const CameraConfig& camera) const;
  std::vector<RelayReader> readers() const;
  bool isClosed() const;

  // Constant after construction.
  Store& store_;
  GuardedSecretStore& secrets_;
  Supervisor& supervisor_;
  RelayService& relay_;
  AlertCenter& alerts_;
  const std::shared_ptr<SleepInhibitor> inhibitor_;
  const RelayOptions relayOptions_;
  const asio::any_io_executor blocking_;

  AsyncSerial serial_;
  // Used only by work that serial_ runs.
  WatchList watchList_;
  std::optional<std::vector<RelaySource>> relaySources_;  // What the relay was last given.

  mutable std::mutex lock_;  // Guards the fields below.
  bool closed_ = false;
  std::unique_ptr<SleepInhibitor::Hold> hold_;
};

}  // namespace tolly
