#include "server/TollyMacServer.h"

#include "server/CameraRoster.h"
#include "core/detection/yamnet/YamnetSoundClassifier.h"
#include "core/diagnostics/FlightRecorder.h"
#include "core/diagnostics/Log.h"
#include "core/model/Cancelled.h"
#include "server/alerts/AlertCenter.h"
#include "server/alerts/AlertChannels.h"
#include "server/api/HistoryEndpoint.h"
#include "server/history/HistoryStore.h"
#include "server/history/HistoryWriter.h"
#include "server/api/APIRouter.h"
#include "server/api/CameraEditor.h"
#include "server/api/HealthSummary.h"
#include "server/http/HTTPServer.h"
#include "server/pairing/PairingEndpoints.h"
#include "server/pairing/PairingManager.h"
#include "server/platform/AvahiServiceAdvertiser.h"
#include "server/platform/LocalNames.h"
#include "server/platform/LogindSleepInhibitor.h"
#include "server/platform/NetlinkNetworkMonitor.h"
#include "server/platform/NotifySendNotifier.h"
#include "server/platform/ProcessRelayLauncher.h"
#include "server/platform/SecretStoreChoice.h"
#include "server/relay/RelayBinary.h"
#include "server/relay/RelayConfigBuilder.h"
#include "server/relay/RelayWhepForward.h"
#include "server/api/LiveEndpoints.h"
#include "server/relay/RelayPaths.h"
#include "server/relay/RelayService.h"
#include "server/sources/DefaultEngines.h"
#include "server/storage/PresenceRecorder.h"
#include "server/storage/Store.h"
#include "server/watch/Supervisor.h"
#include "server/web/WebApp.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <stdexcept>

namespace tolly {
namespace {

const Logger& serverLog() {
  static const Logger log("com.quarnel.tollymac", "server");
  return log;
}

// A coroutine of its own, not a capturing lambda: the frame must not refer
// to a function object the HTTP server may drop meanwhile. The router is
// held for the whole request, so stop() can wait for it to end.
asio::awaitable<HTTPResponse> answerRequest(std::weak_ptr<APIRouter> weak, HTTPRequest request) {
  if (auto router = weak.lock()) {
    auto answer = router->handle(std::move(request));
    co_return co_await std::move(answer);
  }
  co_return HTTPResponse::error(503, "Stopping");
}

// The message of a refused edit, as the phone API says it; absent when done.
std::optional<std::string> refusal(const CameraEdit& edit) {
  if (const auto* refused = std::get_if<CameraEditRefusal>(&edit)) return refused->message;
  return std::nullopt;
}

// How long start waits for the relay before the first reconciliation.
constexpr double kRelayGrace = 5.0;

// The usual places of the relay program for this process.
std::optional<std::filesystem::path> locateRelay(const ServerConfig& config) {
  RelayBinary::Places places;
  places.explicitBinary = config.relay.binary;
  if (const char* environment = std::getenv("TOLLY_MEDIAMTX")) places.environment = environment;
  std::error_code ec;
  const auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) places.executable = self;
  places.dataDirectory = config.dataDirectory;
  places.installFolder = std::filesystem::path(TOLLY_INSTALL_BINDIR);
  return RelayBinary::locate(places);
}

}  // namespace

TollyMacServer::TollyMacServer(ServerConfig config, Dependencies deps)
    : config_(std::move(config)),
      context_(*deps.context),
      clock_(std::move(deps.clock)),
      wallNow_(deps.wallNow ? std::move(deps.wallNow) : WallClock(systemWallNow)),
      store_(std::make_unique<Store>(config_.dataDirectory, wallNow_)),
      pairing_(std::make_unique<PairingManager>(*clock_, 120.0, 5, 10)),
      channels_(std::make_unique<AlertChannels>(AlertChannels::Setup{
          store_->directory(),
          deps.desktop ? std::move(deps.desktop) : std::make_shared<NotifySendNotifier>(clock_),
          std::move(deps.push), std::move(deps.fallback), clock_, context_.get_executor()})),
      flight_(deps.flight ? *deps.flight : FlightRecorder::shared()),
      detectorSettings_(deps.detectorSettings ? std::move(deps.detectorSettings)
                                              : std::make_shared<DetectorSettings>()),
      makeAdvertiser_(deps.advertiser ? std::move(deps.advertiser)
                                      : [] { return std::make_unique<AvahiServiceAdvertiser>(); }),
      network_(deps.network ? std::move(deps.network)
                            : std::make_unique<NetlinkNetworkMonitor>(context_)) {
  std::shared_ptr<SecretStore> secretStore = std::move(deps.secrets);
  if (secretStore) {
    secretsName_ = deps.secretsName;
  } else {
    // Probes the session bus (bounded); never writes a password to both.
    SecretStoreChoice choice = chooseSecretStore(store_->directory());
    secretStore = std::move(choice.store);
    secretsName_ = choice.name;
  }
  secrets_ = std::make_unique<GuardedSecretStore>(std::move(secretStore), *clock_, 3.0);
  SoundClassifierFactory classifiers =
      deps.classifiers ? std::move(*deps.classifiers)
                       : makeYamnetFactory(soundModelCandidates(config_.modelPath, store_->directory(),
                                                                config_.bundledFiles),
                                           YamnetCalibration::fitted(), YamnetPrecision::int8,
                                           [flight = &flight_](const std::string& line) { flight->log(line); });
  if (!deps.detectorFactory) {
    // Try it once now, so the faces can say plainly that the hub cannot listen.
    auto probe = classifiers.make([](const ClassificationWindow&) {}, [](const std::string&) {});
    if (auto* failure = std::get_if<SoundClassifierFailure>(&probe)) {
      soundModelProblem_ = failure->reason;
      serverLog().error("sound analysis unavailable: " + failure->reason);
    }
  }
  history_ = std::make_unique<HistoryStore>(store_->directory(), wallNow_);
  historyWriter_ = std::make_unique<HistoryWriter>(*history_, blocking_.get_executor());
  historyEndpoint_ = std::make_unique<HistoryEndpoint>(
      *history_,
      [this] {
        std::vector<UUID> ids;
        for (const auto& camera : store_->cameras()) ids.push_back(camera.id);
        return ids;
      },
      wallNow_);
  alerts_ = std::make_unique<AlertCenter>(AlertCenter::Setup{
      *store_, channels_->push(), channels_->fallback(), clock_, wallNow_, context_.get_executor(),
      blocking_.get_executor(), AlertPolicy{}, &flight_, channels_->channels(), historyWriter_.get(),
      std::move(deps.onEvent)});
  CameraWatcher::Setup setup{
      deps.sourceFactory ? std::move(*deps.sourceFactory)
                         : DefaultEngines::sourceFactory(clock_, context_.get_executor(),
                                                         cameraStops_.get_executor()),
      deps.detectorFactory ? std::move(*deps.detectorFactory)
                           : DefaultEngines::detectorFactory(std::move(classifiers), clock_,
                                                             analysis_.get_executor(),
                                                             detectorSettings_, flight_),
      clock_, config_.tuning,
      // Watchers call this on their own strands. The only road from watching
      // to the diagnostics, the alerts and the channels.
      [this](const WatcherEvent& event) { alerts_->enqueue(event); },
      [this](const CameraConfig& camera, const ConnectionState& state) { return roster_->explain(camera, state); }};
  supervisor_ = std::make_unique<Supervisor>(context_.get_executor(), std::move(setup));
  std::optional<std::filesystem::path> relayBinary;
  if (config_.relay.enabled) {
    relayBinary = deps.locateRelay ? deps.locateRelay() : locateRelay(config_);
  }
  relay_ = std::make_unique<RelayService>(RelayService::Setup{
      config_.relay, store_->directory(), std::move(relayBinary),
      deps.relayLauncher ? std::move(deps.relayLauncher) : std::make_shared<ProcessRelayLauncher>(),
      deps.relayProbe ? std::move(*deps.relayProbe) : RelayAPIClient::probeOn(blocking_.get_executor()),
      clock_, context_.get_executor(), blocking_.get_executor(),
      [](const std::string& line) { serverLog().notice(line); }, std::nullopt,
      deps.relayReadCheck ? std::move(deps.relayReadCheck) : RelayAPIClient::readCheckOn(blocking_.get_executor())});
  roster_ = std::make_unique<CameraRoster>(CameraRoster::Setup{
      *store_, *secrets_, *supervisor_, *relay_, *alerts_,
      deps.inhibitor ? std::move(deps.inhibitor) : std::make_shared<LogindSleepInhibitor>(), config_.relay,
      context_.get_executor(), blocking_.get_executor()});
  presence_ = std::make_unique<PresenceRecorder>(*store_, wallNow_, blocking_.get_executor());
  pairingEndpoints_ = std::make_unique<PairingEndpoints>(PairingEndpoints::Setup{
      *pairing_, *store_, *clock_, wallNow_, blocking_.get_executor(), config_.bonjourName.value_or(""),
      config_.headless, [this] {
        std::lock_guard lock(lock_);
        return http_ ? http_->advertisedName() : std::string();
      }});
  cameraEditor_ = std::make_unique<CameraEditor>(*store_, *secrets_, blocking_.get_executor());
  whepForward_ = std::make_unique<RelayWhepForward>([this]() -> std::optional<RelayWhepForward::Access> {
    if (!relay_->isUsable()) return std::nullopt;
    return RelayWhepForward::Access{config_.relay.apiPort, RelayConfigBuilder::internalUser, relay_->internalSecret()};
  });
  live_ = std::make_unique<LiveEndpoints>(*store_, *whepForward_);
  router_ = std::make_shared<APIRouter>(APIRouter::Setup{
      *store_, *secrets_, *pairingEndpoints_, *cameraEditor_, *clock_, wallNow_, blocking_.get_executor(),
      [this] { return snapshots(); }, [this] { return health(); },
      [this](DeviceRecord device) -> asio::awaitable<void> {
        auto seen = noteSeen(device);
        co_await std::move(seen);
      },
      [this] { return relayStatus(); }, [] { return LocalNames::primaryLANIPv4(); }, config_.relay.rtspPort,
      config_.relay.bindAddress, historyEndpoint_.get(), live_.get()});
}

TollyMacServer::~TollyMacServer() {
  {
    std::lock_guard lock(life_->mutex);
    life_->alive = false;
  }
  secrets_->setOnResolved({});
  secrets_->setOnWritten({});
  analysis_.join();
  blocking_.join();
  cameraStops_.join();
}

std::unique_ptr<PushSender> TollyMacServer::loadPush(const std::filesystem::path& dataDirectory,
                                                     std::shared_ptr<DesktopNotifier> desktop) {
  return AlertChannels::loadPush(dataDirectory, std::move(desktop));
}

const PushSender& TollyMacServer::push() const { return channels_->push(); }

std::vector<std::string> TollyMacServer::alertChannelStatus() const { return channels_->statusLines(); }

const std::filesystem::path& TollyMacServer::dataDirectory() const { return store_->directory(); }

std::optional<std::string> TollyMacServer::soundModelProblem() const { return soundModelProblem_; }

void TollyMacServer::requestReconcile() {
  {
    // Nothing new starts once stopping: stop waits only for what began before.
    std::lock_guard lock(lock_);
    if (stopping_) return;
  }
  asio::co_spawn(context_, reconcile(), asio::detached);
}

void TollyMacServer::requestReaders() {
  {
    std::lock_guard lock(lock_);
    if (stopping_) return;
  }
  asio::co_spawn(context_, roster_->reconcileReaders(), asio::detached);
}

asio::awaitable<std::uint16_t> TollyMacServer::start() {
  channels_->start();
  alerts_->start(1.0);
  // Store changes reconcile; the flag keeps a late callback off a server
  // that is gone.
  // Runs `fn` only while the server exists (callbacks come from other threads).
  auto whileAlive = [life = life_](auto fn) {
    return [life, fn](auto&&...) {
      std::lock_guard lock(life->mutex);
      if (life->alive) fn();
    };
  };
  // A keyring read that answers late brings its camera's password.
  secrets_->setOnResolved(whileAlive([this] { requestReconcile(); }));
  // A password that changed (an edit, or a write that landed after its
  // editor gave up) must reach the watchers and the relay's file.
  secrets_->setOnWritten(whileAlive([this] { requestReconcile(); }));
  store_->setOnCamerasChanged(whileAlive([this] { requestReconcile(); }));
  // A phone paired or removed changes only who may read the relay.
  store_->setOnDevicesChanged(whileAlive([this] { requestReaders(); }));
  // The watchers move onto the relay, or back to the cameras.
  relay_->setOnUsableChanged(whileAlive([this] { requestReconcile(); }));
  // Passwords of cameras removed by a hub killed halfway. Queued on the
  // secret store's writes before any edit can be; not awaited, so a keyring
  // that does not answer does not hold up the start.
  std::vector<UUID> cameraIDs;
  for (const auto& camera : store_->cameras()) cameraIDs.push_back(camera.id);
  asio::co_spawn(context_, secrets_->forgetAllBut(std::move(cameraIDs)), asio::detached);
  co_await configureRelay();
  // A relay that comes up quickly carries the watchers from the start.
  if (relay_->canRun()) {
    const double deadline = clock_->now() + kRelayGrace;
    while (!relay_->isUsable() && !isStopping() && clock_->now() < deadline) {
      try {
        co_await clock_->sleep(0.05);
      } catch (const Cancelled&) {
      }
    }
  }
  co_await reconcile();
  // The broker's hub-health topic from the start, and kept current.
  if (channels_->hasMqtt()) mqttHealth_ = Task::spawn(asio::make_strand(context_), reportHealthToMqtt());
  if (config_.watchNetwork) {
    network_->start(whileAlive([this] {
      asio::co_spawn(context_, supervisor_->networkBecameAvailable(), asio::detached);
    }));
  }

  HTTPServer::Options options;
  options.port = config_.port;
  options.bindAddress = config_.bindAddress;
  options.bonjourName = config_.bonjourName;
  options.hostPolicy = config_.hostPolicy;
  // Both hold the router weakly: once the server is going away, "Stopping".
  HTTPServer::Routes routes;
  // The parents' web page is answered first, from the head alone.
  routes.preflight = WebApp::inFrontOf([weak = std::weak_ptr<APIRouter>(router_)](
                         const HTTPRequestHead& head, const std::string& peer) -> std::optional<HTTPResponse> {
    if (auto router = weak.lock()) return router->preflight(head, peer);
    return HTTPResponse::error(503, "Stopping");
  });
  routes.handler = [weak = std::weak_ptr<APIRouter>(router_)](HTTPRequest request) {
    return answerRequest(weak, std::move(request));
  };
  auto http = std::make_unique<HTTPServer>(
      context_, *clock_, options, std::move(routes),
      config_.bonjourName ? makeAdvertiser_() : nullptr);
  const std::uint16_t port = co_await http->start();
  bool stopping = false;
  {
    std::lock_guard lock(lock_);
    stopping = stopping_;
    if (!stopping) http_ = std::move(http);
  }
  if (stopping) {
    // stop() ran while the listener was starting: it must not outlive it.
    co_await http->stop();
    throw Cancelled();
  }
  serverLog().info("Tolly Mac listening on port " + std::to_string(port));
  co_return port;
}

asio::awaitable<void> TollyMacServer::reconcile() { return roster_->reconcile(); }

asio::awaitable<std::variant<CameraEndpoint, std::string>> TollyMacServer::watchEndpoint(UUID id) {
  return roster_->watchEndpoint(id);
}

asio::awaitable<void> TollyMacServer::configureRelay() { return roster_->configureRelay(); }

bool TollyMacServer::isStopping() const {
  std::lock_guard lock(lock_);
  return stopping_;
}

bool TollyMacServer::preventsSleep() const { return roster_->preventsSleep(); }

asio::awaitable<void> TollyMacServer::stop() {
  // Marked at the call, not when the returned operation first runs: whoever
  // asks to stop (a signal handler) must find the server stopping at once.
  bool first = false;
  {
    std::lock_guard lock(lock_);
    first = !std::exchange(stopping_, true);
  }
  roster_->close();
  return first ? stopFirst() : stopped_.wait();
}

asio::awaitable<void> TollyMacServer::stopFirst() {
  co_await runStop();
  stopped_.set();
}

asio::awaitable<void> TollyMacServer::runStop() {
  auto settled = roster_->stop();
  co_await std::move(settled);
  mqttHealth_.cancel();
  co_await mqttHealth_.join();
  std::unique_ptr<HTTPServer> http;
  {
    std::lock_guard lock(lock_);
    http = std::move(http_);
  }
  if (http) co_await http->stop();
  // Requests already handed to the router finish before what they use
  // stops; bounded, as every shutdown wait is.
  for (int i = 0; i < 200 && router_.use_count() > 1; ++i) co_await clock_->sleep(0.05);
  network_->stop();
  co_await supervisor_->stopAll();
  co_await relay_->stop();
  co_await alerts_->stop();
  // The rows the alert center ended as it stopped are written before the
  // history closes: the destructor joins the blocking pool first.
  auto stopChannels = channels_->stop(blocking_.get_executor());
  co_await std::move(stopChannels);
  roster_->releaseSleepHold();
}

asio::awaitable<std::vector<WatcherSnapshot>> TollyMacServer::snapshots() {
  return supervisor_->snapshots();
}

asio::awaitable<HubSnapshot> TollyMacServer::snapshot() {
  auto read = supervisor_->snapshots();
  std::vector<WatcherSnapshot> watchers = co_await std::move(read);
  // The rest outside the coroutine: a large coroutine frame trips a false
  // g++ 12 allocation warning.
  co_return snapshotWith(std::move(watchers));
}

HubSnapshot TollyMacServer::snapshotWith(std::vector<WatcherSnapshot> watchers) {
  HubSnapshot s;
  s.watchers = std::move(watchers);
  s.cameras = store_->cameras();
  s.devices = store_->devices();
  s.pairingCode = pairing_->current();
  s.relay = relay_->status();
  s.pushStatus = pushStatus();
  s.alertChannels = channels_->statusLines();
  s.deliveryTrouble = alerts_->pushProblem().has_value();
  s.pendingPasswords = secrets_->pendingIDs();
  s.now = clock_->now();
  s.lastNight = lastNight();
  s.historyProblem = history_->problem();
  return s;
}

asio::awaitable<void> TollyMacServer::noteSeen(const DeviceRecord& device) {
  return presence_->noteSeen(device);
}

asio::awaitable<bool> TollyMacServer::removeDevice(UUID id) {
  auto remove = asio::co_spawn(
      blocking_,
      [this, id]() -> asio::awaitable<bool> { co_return !store_->removeDevice(id).failed(); },
      asio::use_awaitable);
  co_return co_await std::move(remove);
}

asio::awaitable<std::optional<std::string>> TollyMacServer::addCamera(CameraCreateDTO camera) {
  auto create = cameraEditor_->create(std::move(camera));
  co_return refusal(co_await std::move(create));
}

asio::awaitable<std::optional<std::string>> TollyMacServer::renameCamera(UUID id, std::string name) {
  CameraPatchDTO change;
  change.name = std::move(name);
  auto patch = cameraEditor_->patch(id, std::move(change));
  co_return refusal(co_await std::move(patch));
}

asio::awaitable<std::optional<std::string>> TollyMacServer::deleteCamera(UUID id) {
  auto remove = cameraEditor_->remove(id);
  const std::optional<CameraEditRefusal> refused = co_await std::move(remove);
  if (refused) co_return refused->message;
  co_return std::nullopt;
}

RelayStatus TollyMacServer::relayStatus() const { return relay_->status(); }

asio::awaitable<HealthDTO> TollyMacServer::health() {
  HealthInputs in;
  in.snapshots = co_await supervisor_->snapshots();
  in.now = clock_->now();
  in.wallNow = wallNow_();
  in.relay = relayStatus();
  in.cameras = store_->cameras();
  in.pushConfigured = channels_->push().isConfigured();
  in.push = pushStatus();
  in.alertChannels = alertChannelStatus();
  in.deliveryProblem = alerts_->lastDeliveryProblem();
  in.passwordPending = [this](const UUID& id) { return secrets_->isPending(id); };
  co_return buildHealth(in);
}

asio::awaitable<void> TollyMacServer::reportHealthToMqtt() {
  for (;;) {
    try {
      auto read = health();
      const HealthDTO now = co_await std::move(read);
      alerts_->reportHealth(now.status);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      serverLog().error(std::string("health for MQTT not read: ") + e.what());
    }
    co_await clock_->sleep(kMqttHealthEvery);
  }
}

std::string TollyMacServer::pushStatus() const {
  const PushSender& push = channels_->push();
  std::string status = push.statusText();
  // "Push on" must not stand while alerts fail: the problem shows until a
  // delivery works again.
  if (auto problem = alerts_ ? alerts_->pushProblem() : std::nullopt) {
    if (!status.empty() && status.back() != '.') status += '.';
    return status + " Delivery problem: " + *problem + ".";
  }
  if (!push.isConfigured()) return status;  // A local sender says it itself.
  const auto problem = channels_->desktopProblem();
  if (!problem) return status;
  for (const auto& device : store_->devices()) {
    if (device.apnsToken) return status;
  }
  return status + ". No phone has a push token and alerts have nowhere to show: " + *problem + ".";
}

std::optional<std::string> TollyMacServer::historyProblem() const { return history_->problem(); }

std::optional<NightSummary> TollyMacServer::lastNight() {
  const double now = clock_->now();
  std::lock_guard lock(lastNightLock_);
  if (lastNightReadAt_ && now - *lastNightReadAt_ < kLastNightEvery) return lastNight_;
  lastNightReadAt_ = now;
  lastNight_.reset();
  if (history_->isOn()) {
    const WallTime wallNow = wallNow_();
    const Night night = NightCalendar::lastNight(wallNow);
    lastNight_ = NightSummary::of(night, history_->episodes(night.start, night.end),
                                  history_->outages(night.start, night.end), wallNow);
  }
  return lastNight_;
}

std::uint16_t TollyMacServer::port() const {
  std::lock_guard lock(lock_);
  return http_ ? http_->port() : 0;
}

bool TollyMacServer::bonjourAdvertised() const {
  std::lock_guard lock(lock_);
  return http_ ? http_->bonjourAdvertised() : false;
}

}  // namespace tolly
