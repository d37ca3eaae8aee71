#pragma once

#include "app/tray/AutostartEntry.h"
#include "app/tray/Glance.h"
#include "app/tray/HubReading.h"
#include "app/tray/RelayLine.h"
#include "core/model/CameraEndpoint.h"

#include <QObject>
#include <QSettings>
#include <QTimer>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolly {

class TollyMacServer;

// The tray face's model: starts the server, polls it once a second and
// publishes what the panel shows; carries the panel's actions to the server.
//
// Lives on the Qt main thread, and every member is called there. Server
// calls run on the server's event loop; their results come back to the Qt
// thread as queued calls, so the Qt thread never waits on the server.
// `changed` is emitted after every update.
class AppModel : public QObject {
  Q_OBJECT
public:
  struct Setup {
    // Absent when construction failed; then `constructionError` says why.
    TollyMacServer* server = nullptr;
    std::string constructionError;
    asio::any_io_executor executor;  // The server's event loop.
    std::uint16_t configuredPort = 0;
    QSettings* settings = nullptr;  // The preferences. Required.
    AutostartEntry autostart{AutostartEntry::Places{}};
    int refreshMilliseconds = 1000;  // 0: no timer (tests call refresh()).
  };

  static constexpr const char* kAlertForTalkingKey = "alertForTalking";
  static constexpr const char* kFirstLaunchKey = "didEnableStartAtLoginOnFirstLaunch";

  explicit AppModel(Setup setup, QObject* parent = nullptr);
  ~AppModel() override;

  // Starts the server, then refreshes every second. Once.
  void boot();
  // Reads the server again; the views see the result a little later.
  void refresh();

  // Actions of the panel.
  void startPairing();
  void cancelPairing();
  void removeDevice(const UUID& id);
  void removeCamera(const UUID& id);
  // `done` gets absent on success, else the message to show; it runs on the
  // Qt thread, later (at once, without a server).
  using Answer = std::function<void(std::optional<std::string>)>;
  void addCamera(const std::string& name, const std::string& url, const std::string& username,
                 const std::string& password, Answer done);
  void renameCamera(const UUID& id, const std::string& name, Answer done);
  // Where to read the camera's live picture, or why it cannot be read now;
  // `done` runs on the Qt thread, later (at once, without a server).
  using Where = std::variant<CameraEndpoint, std::string>;
  void watchEndpoint(const UUID& id, std::function<void(Where)> done);
  void setAlertForTalking(bool on);
  void setStartAtLogin(bool on);
  // Ends the relay child at once, stops the server, then runs `done`.
  void quit(std::function<void()> done);

  // The server, while it can take actions: absent without one and after a
  // failed start (it stopped what it started).
  TollyMacServer* server() const { return failedStart_ ? nullptr : server_; }
  // The server clock, 0 without a server.
  double now() const;

  const Glance& glance() const { return glance_; }
  const std::vector<WatcherSnapshot>& snapshots() const { return snapshots_; }
  const std::vector<DeviceRecord>& devices() const { return devices_; }
  const std::optional<PairingManager::Current>& pairingCode() const { return pairingCode_; }
  const std::string& pushStatus() const { return pushStatus_; }
  bool pushConfigured() const { return pushConfigured_; }
  // Alerts are not getting out (the push line says why).
  bool deliveryTrouble() const { return deliveryTrouble_; }
  std::uint16_t port() const { return port_; }
  // How last night went, or why the history is off; empty before the first read.
  const std::string& lastNight() const { return lastNight_; }
  // Opens the web app's "Nights" view in the browser.
  void openNights() const;
  const std::string& relayLine() const { return relayLine_.text; }
  // The ntfy and MQTT lines, for hubs that have them configured.
  const std::vector<std::string>& alertChannels() const { return alertChannels_; }
  bool relayOK() const { return relayLine_.ok; }
  bool startAtLogin() const { return startAtLogin_; }
  bool canUseStartAtLogin() const { return autostart_.canUse(); }
  const std::optional<std::string>& startAtLoginNote() const { return startAtLoginNote_; }
  bool alertForTalking() const { return alertForTalking_; }
  const std::optional<std::string>& lastMessage() const { return lastMessage_; }
  // Whether the 1 s refresh runs (after a successful start).
  bool refreshing() const { return timer_.isActive(); }

Q_SIGNALS:
  void changed();

private:
  // Runs `operation` on the server's loop and `then` with its result on the
  // Qt thread, unless this model is gone by then. A throw becomes `failed`.
  template <typename T>
  void call(std::function<asio::awaitable<T>()> operation, std::function<void(T)> then,
            std::function<void(std::string)> failed = {});

  void apply(const HubReading& reading);
  void enableStartAtLoginOnFirstLaunch();
  void refreshStartAtLogin();
  void setMessage(std::optional<std::string> message);

  TollyMacServer* const server_;
  const asio::any_io_executor executor_;
  const std::uint16_t configuredPort_;
  QSettings& settings_;
  AutostartEntry autostart_;
  const int refreshMilliseconds_;
  // Tells queued results whether the model still exists: only the Qt thread
  // locks it, and only that thread destroys the model.
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  QTimer timer_;
  bool booted_ = false;
  bool failedStart_ = false;

  Glance glance_;
  std::vector<WatcherSnapshot> snapshots_;
  std::vector<DeviceRecord> devices_;
  std::optional<PairingManager::Current> pairingCode_;
  std::string pushStatus_;
  bool pushConfigured_ = false;
  bool deliveryTrouble_ = false;
  std::uint16_t port_ = 0;
  RelayLine relayLine_{"", true};
  std::vector<std::string> alertChannels_;
  bool startAtLogin_ = false;
  std::optional<std::string> startAtLoginNote_;
  bool alertForTalking_ = true;
  std::optional<std::string> lastMessage_;
  std::string lastNight_;
};

}  // namespace tolly
