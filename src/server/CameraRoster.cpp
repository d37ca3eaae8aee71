#include "server/CameraRoster.h"

#include "core/media/ConnectionState.h"
#include "server/alerts/AlertCenter.h"
#include "server/relay/RelayConfigBuilder.h"
#include "server/relay/RelayPaths.h"
#include "server/relay/RelayService.h"
#include "server/relay/RelayStatus.h"
#include "server/storage/GuardedSecretStore.h"
#include "server/storage/Store.h"
#include "server/watch/Supervisor.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace tolly {
namespace {

constexpr const char* kWatchingReason = "Tolly Mac is watching cameras";

}  // namespace

CameraRoster::CameraRoster(Setup setup)
    : store_(setup.store),
      secrets_(setup.secrets),
      supervisor_(setup.supervisor),
      relay_(setup.relay),
      alerts_(setup.alerts),
      inhibitor_(std::move(setup.inhibitor)),
      relayOptions_(std::move(setup.relayOptions)),
      blocking_(std::move(setup.blocking)),
      serial_(std::move(setup.executor)) {}

CameraRoster::~CameraRoster() = default;

asio::awaitable<void> CameraRoster::reconcile() {
  auto op = serial_.run([this]() -> asio::awaitable<void> { return reconcileNow(); });
  co_await std::move(op);
}

asio::awaitable<void> CameraRoster::reconcileReaders() {
  auto op = serial_.run([this]() -> asio::awaitable<void> {
    if (isClosed()) co_return;
    if (!relaySources_) {
      auto configure = configureRelayNow();
      co_await std::move(configure);
      co_return;
    }
    // The cameras' passwords are not read again: only the readers changed.
    auto configure = relay_.configure(*relaySources_, readers());
    co_await std::move(configure);
  });
  co_await std::move(op);
}

asio::awaitable<void> CameraRoster::configureRelay() {
  auto op = serial_.run([this]() -> asio::awaitable<void> { return configureRelayNow(); });
  co_await std::move(op);
}

bool CameraRoster::isClosed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

void CameraRoster::close() {
  std::lock_guard lock(lock_);
  closed_ = true;
}

asio::awaitable<void> CameraRoster::stop() {
  close();
  // Reconciles under way finish first (later ones see closed_ and return at
  // once): one left waiting its turn would outlive the roster.
  auto settled = reconcile();
  co_await std::move(settled);
}

void CameraRoster::releaseSleepHold() {
  std::unique_ptr<SleepInhibitor::Hold> hold;
  {
    std::lock_guard lock(lock_);
    hold = std::move(hold_);
  }
  hold.reset();
}

asio::awaitable<void> CameraRoster::reconcileNow() {
  if (isClosed()) co_return;
  const std::vector<CameraConfig> stored = store_.cameras();
  auto sync = alerts_.syncCameras(stored);
  co_await std::move(sync);
  co_await configureRelayNow();
  const bool throughRelay = relay_.isUsable();
  const RelayStatus relayNow = relay_.status();
  // A camera the relay could not take (a hand-edited address) is read
  // directly, where the watcher says plainly what is wrong with it.
  auto leftOutByRelay = [&relayNow](const UUID& id) {
    const auto path = relayNow.paths.find(RelayPaths::main(id));
    return path != relayNow.paths.end() && path->second.sourceError && path->second.sourceError->kind == "config";
  };
  // Before any password is read: a list of thousands costs sixteen reads.
  const std::vector<CameraConfig> cameras = watchList_.select(stored);
  std::vector<Supervisor::WatchedCamera> watched;
  for (const auto& camera : cameras) {
    if (throughRelay && !leftOutByRelay(camera.id)) {
      watched.push_back({relayedCamera(camera), relay_.internalSecret(), std::nullopt, camera});
      continue;
    }
    // Absent while the keyring has not answered: the camera is still watched.
    auto read = secrets_.password(camera.id);
    std::optional<std::string> password = co_await std::move(read);
    // A password that could not be read is not "no password": opening the
    // camera with its user name alone would fail its login, or lock it.
    std::optional<std::string> held;
    if (!password && camera.username && !camera.username->empty()) {
      if (auto problem = secrets_.problem(camera.id)) held = "Needs password: " + *problem;
    }
    watched.push_back({camera, std::move(password), std::move(held)});
  }
  auto op = supervisor_.reconcile(std::move(watched));
  co_await std::move(op);
  co_await updateSleepHold(!cameras.empty());
}

asio::awaitable<void> CameraRoster::configureRelayNow() {
  std::vector<RelaySource> sources;
  for (const auto& camera : store_.cameras()) {
    auto read = secrets_.password(camera.id);
    std::optional<std::string> password = co_await std::move(read);
    sources.push_back({camera.id, camera.url, camera.username, std::move(password), camera.substreamURL});
  }
  relaySources_ = sources;
  auto configure = relay_.configure(std::move(sources), readers());
  co_await std::move(configure);
}

std::vector<RelayReader> CameraRoster::readers() const {
  std::vector<RelayReader> readers;
  for (const auto& device : store_.devices()) readers.push_back({device.id.string(), device.tokenHash});
  return readers;
}

CameraConfig CameraRoster::relayedCamera(const CameraConfig& camera) const {
  // The relay holds the camera's login; the hub reads as its own user.
  CameraConfig viaRelay = camera;
  viaRelay.url = RelayPaths::url(relayOptions_.readHost(), relayOptions_.rtspPort, RelayPaths::main(camera.id));
  viaRelay.username = RelayConfigBuilder::internalUser;
  viaRelay.substreamURL.reset();
  return viaRelay;
}

std::optional<ConnectionState> CameraRoster::explain(const CameraConfig& camera, const ConnectionState& state) const {
  // Through the relay a watcher sees only the relay's refusal; the relay
  // says what the camera did.
  const CameraConfig viaRelay = relayedCamera(camera);
  if (camera.url != viaRelay.url || camera.username != viaRelay.username) return std::nullopt;
  const RelayStatus status = relay_.status();
  const auto path = status.paths.find(RelayPaths::main(camera.id));
  if (path == status.paths.end() || path->second.ready || !path->second.sourceError) return std::nullopt;
  return cameraConnectionBehind(*path->second.sourceError, state.nextAttemptIn);
}

asio::awaitable<std::variant<CameraEndpoint, std::string>> CameraRoster::watchEndpoint(UUID id) {
  const std::optional<CameraConfig> camera = store_.camera(id);
  if (!camera) co_return std::string("No such camera");
  if (relay_.isUsable()) {
    const CameraConfig viaRelay = relayedCamera(*camera);
    co_return CameraEndpoint{viaRelay.url, viaRelay.username, relay_.internalSecret()};
  }
  auto read = secrets_.password(id);
  std::optional<std::string> password = co_await std::move(read);
  // As the watcher: a password that could not be read is not "no password".
  if (!password && camera->username && !camera->username->empty()) {
    if (secrets_.isPending(id)) {
      co_return std::string("Needs password: the keyring has not answered (check for a keyring unlock dialog)");
    }
    if (auto problem = secrets_.problem(id)) co_return "Needs password: " + *problem;
  }
  co_return CameraEndpoint{camera->url, camera->username, std::move(password)};
}

bool CameraRoster::preventsSleep() const {
  std::lock_guard lock(lock_);
  return hold_ != nullptr;
}

asio::awaitable<void> CameraRoster::updateSleepHold(bool watching) {
  {
    std::lock_guard lock(lock_);
    if (watching == (hold_ != nullptr)) co_return;
  }
  std::unique_ptr<SleepInhibitor::Hold> released;
  if (watching) {
    // A bus call: off the event loop.
    // Bound before co_await: g++ 12 destroys a co_await operand's
    // temporaries twice.
    auto begin = asio::co_spawn(
        blocking_,
        [inhibitor = inhibitor_]() -> asio::awaitable<std::unique_ptr<SleepInhibitor::Hold>> {
          co_return inhibitor->begin(kWatchingReason);
        },
        asio::use_awaitable);
    auto hold = co_await std::move(begin);
    std::lock_guard lock(lock_);
    if (!closed_) hold_ = std::move(hold);
    else released = std::move(hold);
  } else {
    std::lock_guard lock(lock_);
    released = std::move(hold_);
  }
  if (released) {
    auto release = asio::co_spawn(
        blocking_,
        [hold = std::move(released)]() mutable -> asio::awaitable<void> {
          hold.reset();
          co_return;
        },
        asio::use_awaitable);
    co_await std::move(release);
  }
}

}  // namespace tolly
