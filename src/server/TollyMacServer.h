#pragma once

#include "core/detection/SoundClassifierFactory.h"
#include "core/model/AsyncEvent.h"
#include "core/model/CameraEndpoint.h"
#include "core/model/Task.h"
#include "core/model/TollyClock.h"
#include "core/model/WallClock.h"
#include "server/HubSnapshot.h"
#include "server/ServerConfig.h"
#include "server/Version.h"
#include "server/SleepInhibitor.h"
#include "server/alerts/DesktopNotifier.h"
#include "server/alerts/PushSender.h"
#include "server/api/CameraRequestDTO.h"
#include "server/api/HealthDTO.h"
#include "server/history/NightSummary.h"
#include "server/http/ServiceAdvertiser.h"
#include "server/relay/RelayAPIClient.h"
#include "server/relay/RelayProcess.h"
#include "server/relay/RelayStatus.h"
#include "server/storage/DeviceRecord.h"
#include "server/storage/GuardedSecretStore.h"
#include "server/storage/SecretStore.h"
#include "server/watch/CameraSource.h"
#include "server/watch/CryDetecting.h"
#include "server/watch/DetectorSettings.h"
#include "server/watch/NetworkMonitor.h"
#include "server/watch/WatcherEvent.h"
#include "server/watch/WatcherSnapshot.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace tolly {

class APIRouter;
class AlertCenter;
class AlertChannels;
class LiveEndpoints;
class RelayWhepForward;
class CameraEditor;
class CameraRoster;
class FlightRecorder;
class HTTPServer;
class HistoryEndpoint;
class HistoryStore;
class HistoryWriter;
class PairingEndpoints;
class PairingManager;
class PresenceRecorder;
class RelayService;
class Store;
class Supervisor;

// The hub: owns and wires every server component for the life of the
// process. It builds, starts and stops them in order and holds no feature
// logic of its own. Every public member may be called from any thread.
class TollyMacServer {
public:
  static constexpr const char* version = kVersion;

  // What the server is built on. Absent parts get the production ones.
  struct Dependencies {
    asio::io_context* context = nullptr;  // The process event loop. Required.
    std::shared_ptr<TollyClock> clock;    // Required.
    WallClock wallNow = systemWallNow;
    std::unique_ptr<PushSender> push;      // Absent: loaded from the data folder.
    std::unique_ptr<PushSender> fallback;  // Where alerts go when no phone answers.
    // How this computer shows alerts, for the local senders built here.
    // Absent: notify-send.
    std::shared_ptr<DesktopNotifier> desktop;
    std::optional<CameraSourceFactory> sourceFactory;  // Absent: the camera engine.
    std::optional<CryDetectorFactory> detectorFactory;  // Absent: the cry detector...
    std::optional<SoundClassifierFactory> classifiers;  // ...on YAMNet from the model lookup.
    std::shared_ptr<SleepInhibitor> inhibitor;          // Absent: logind.
    // Absent: the Secret Service when it answers at start, else
    // "secrets.json" in the data folder.
    std::shared_ptr<SecretStore> secrets;
    std::string secretsName = "given store";  // For the status line, with `secrets`.
    std::unique_ptr<NetworkMonitor> network;            // Absent: rtnetlink.
    // Also told every watcher event, by the alert center after its channels.
    std::function<void(const WatcherEvent&)> onEvent;
    // Where watcher events and detector lines are recorded; must outlive the
    // server. Absent: the process's flight recorder.
    FlightRecorder* flight = nullptr;
    // The "Alert when they talk" switch. Absent: a new one, talking on.
    std::shared_ptr<DetectorSettings> detectorSettings;
    // Makes the DNS-SD advertiser. Absent: Avahi.
    std::function<std::unique_ptr<ServiceAdvertiser>()> advertiser;
    // Starts the relay program. Absent: a child process of this one.
    std::shared_ptr<RelayLauncher> relayLauncher;
    // Polls the relay's API. Absent: libcurl on loopback.
    std::optional<RelayProbe> relayProbe;
    // Checks that the relay takes the hub's login where the watchers read
    // it. Absent: an RTSP OPTIONS there.
    RelayReadCheck relayReadCheck;
    // Finds the relay program. Absent: the usual places (RelayBinary).
    std::function<std::optional<std::filesystem::path>()> locateRelay;
  };

  // Opens the store on the data folder; throws StoreError when the folder
  // cannot be used. Nothing is started by construction.
  TollyMacServer(ServerConfig config, Dependencies dependencies);
  ~TollyMacServer();  // Call stop() first.
  TollyMacServer(const TollyMacServer&) = delete;
  TollyMacServer& operator=(const TollyMacServer&) = delete;

  // Starts every component; returns the port the phone API listens on.
  // Throws when the listener cannot start; the caller then calls stop().
  // Throws Cancelled when stop() began meanwhile.
  asio::awaitable<std::uint16_t> start();

  // Stops every component in order. Idempotent: a second call waits for the
  // stop already under way. Never throws. The server counts as stopping from
  // the call on, before the returned operation runs.
  asio::awaitable<void> stop();

  // Brings the watchers (and the sleep inhibitor) in line with the stored
  // cameras (CameraRoster). Runs one at a time, in call order.
  asio::awaitable<void> reconcile();
  asio::awaitable<std::vector<WatcherSnapshot>> snapshots();
  // What the faces show, read together at one moment (lastNight() included).
  asio::awaitable<HubSnapshot> snapshot();
  // Records that a paired phone was seen (PresenceRecorder).
  asio::awaitable<void> noteSeen(const DeviceRecord& device);
  // Forgets a paired phone; the store's change rewrites the relay's readers.
  // False when it could not be saved.
  asio::awaitable<bool> removeDevice(UUID id);
  asio::awaitable<HealthDTO> health();
  // Camera edits for the tray face, with the phone API's checks and
  // messages: absent when done, else the message the API would answer.
  asio::awaitable<std::optional<std::string>> addCamera(CameraCreateDTO camera);
  asio::awaitable<std::optional<std::string>> renameCamera(UUID id, std::string name);
  asio::awaitable<std::optional<std::string>> deleteCamera(UUID id);
  // Where a live picture of the camera is read: what the server's own watcher
  // opens (the relay while it is usable, else the camera with its stored
  // password), or the text saying why the camera cannot be opened now.
  asio::awaitable<std::variant<CameraEndpoint, std::string>> watchEndpoint(UUID id);
  RelayStatus relayStatus() const;
  RelayService& relay() const { return *relay_; }
  // Hands the stored cameras (with their passwords) and paired phones to the relay.
  asio::awaitable<void> configureRelay();
  bool preventsSleep() const;
  // The switch the tray face turns with "Alert when they talk".
  DetectorSettings& detectorSettings() const { return *detectorSettings_; }
  // Whether stop() has been called.
  bool isStopping() const;

  // The push sender's choice for this data folder ("apns.json").
  static std::unique_ptr<PushSender> loadPush(const std::filesystem::path& dataDirectory,
                                              std::shared_ptr<DesktopNotifier> desktop);

  const ServerConfig& config() const { return config_; }
  const std::filesystem::path& dataDirectory() const;
  Store& store() const { return *store_; }
  GuardedSecretStore& secrets() const { return *secrets_; }
  // Which store holds camera passwords, e.g. "Secret Service".
  const std::string& secretsName() const { return secretsName_; }
  const PushSender& push() const;
  // The push status line: the sender's status, and that alerts have nowhere
  // to show when no phone has a push token and no desktop is reachable.
  std::string pushStatus() const;
  // Every alert channel's line beside push: ntfy, then MQTT (AlertChannels).
  std::vector<std::string> alertChannelStatus() const;
  AlertCenter& alerts() const { return *alerts_; }
  // The nights' cry history; off (with the reason) when its file cannot be used.
  HistoryStore& history() const { return *history_; }
  // "History is off: " and why; absent while it is kept.
  std::optional<std::string> historyProblem() const;
  // How the night that ends today went (NightCalendar::lastNight); absent
  // while the history is off. Reads the database on the calling thread at
  // most once a minute (a read of a few rows, no write), else answers from
  // memory: the tray asks every second, and a hop to another thread would
  // let its refreshes finish out of order.
  std::optional<NightSummary> lastNight();
  // The pairing code window, shared by the phone API and the faces.
  PairingManager& pairing() const { return *pairing_; }
  // The phone API's answers, as the HTTP server is given them.
  APIRouter& router() const { return *router_; }
  TollyClock& clock() const { return *clock_; }
  // The same clock, for owners that keep it (a camera session of the tray).
  const std::shared_ptr<TollyClock>& sharedClock() const { return clock_; }
  // Why cry detection cannot run, when the sound model is unusable.
  std::optional<std::string> soundModelProblem() const;
  std::uint16_t port() const;        // 0 while no listener runs.
  bool bonjourAdvertised() const;    // False while no listener runs.

private:
  asio::awaitable<void> stopFirst();
  asio::awaitable<void> runStop();
  void requestReconcile();
  void requestReaders();
  HubSnapshot snapshotWith(std::vector<WatcherSnapshot> watchers);

  // Constant after construction.
  const ServerConfig config_;
  asio::io_context& context_;
  const std::shared_ptr<TollyClock> clock_;
  const WallClock wallNow_;
  const std::unique_ptr<Store> store_;
  std::string secretsName_;
  std::unique_ptr<GuardedSecretStore> secrets_;
  const std::unique_ptr<PairingManager> pairing_;
  // Push, the desktop, ntfy and MQTT, as the data folder asks.
  const std::unique_ptr<AlertChannels> channels_;
  // Reads the health summary for the channels every kMqttHealthEvery
  // seconds while started (with MQTT only).
  static constexpr double kMqttHealthEvery = 30;
  Task mqttHealth_;
  asio::awaitable<void> reportHealthToMqtt();
  FlightRecorder& flight_;
  const std::shared_ptr<DetectorSettings> detectorSettings_;
  const std::function<std::unique_ptr<ServiceAdvertiser>()> makeAdvertiser_;
  std::optional<std::string> soundModelProblem_;
  // Inference for every camera's detector, off the event loop.
  asio::thread_pool analysis_{1};
  // Short calls that block: D-Bus, store writes.
  asio::thread_pool blocking_{2};
  // Camera sessions winding down. Apart from blocking_: a stop stuck in a
  // call that ignores its interrupt must not hold up the rest.
  asio::thread_pool cameraStops_{2};
  std::unique_ptr<NetworkMonitor> network_;
  std::unique_ptr<HistoryStore> history_;
  std::unique_ptr<HistoryWriter> historyWriter_;
  std::unique_ptr<HistoryEndpoint> historyEndpoint_;
  std::unique_ptr<AlertCenter> alerts_;
  std::unique_ptr<RelayService> relay_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<CameraRoster> roster_;
  std::unique_ptr<PresenceRecorder> presence_;
  std::unique_ptr<PairingEndpoints> pairingEndpoints_;
  std::unique_ptr<CameraEditor> cameraEditor_;
  std::unique_ptr<RelayWhepForward> whepForward_;  // Live sound for browsers.
  std::unique_ptr<LiveEndpoints> live_;
  // Shared with the requests under way: stop() waits for them to let go
  // before the parts the router uses can go.
  std::shared_ptr<APIRouter> router_;
  // What callbacks from other threads (store, keyring, network) check before
  // touching the server: the destructor clears it under the same lock, so a
  // late callback either finishes first or finds the server gone.
  struct Life {
    std::mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();

  mutable std::mutex lock_;  // Guards the fields below; taken before the HTTP server's lock.
  std::unique_ptr<HTTPServer> http_;
  bool stopping_ = false;
  AsyncEvent stopped_;

  static constexpr double kLastNightEvery = 60;  // Seconds between reads.
  std::mutex lastNightLock_;  // Guards the fields below; nothing else is taken under it.
  std::optional<double> lastNightReadAt_;  // Clock time.
  std::optional<NightSummary> lastNight_;
};

}  // namespace tolly
