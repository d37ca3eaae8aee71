#pragma once

#include "core/model/TollyClock.h"
#include "server/alerts/AlertChannel.h"
#include "server/alerts/DesktopNotifier.h"
#include "server/alerts/PushSender.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

class MqttPublisher;
class NtfyPublisher;

// Where alerts go, loaded from the data folder in one place: the push
// sender ("apns.json", else this computer's desktop), the desktop as the
// fallback when no phone answers, and the ntfy and MQTT channels when
// "ntfy.json" and "mqtt.json" ask for them. A file that cannot be used
// leaves its channel off, with the reason (naming the file, never a secret)
// as the channel's status line.
//
// Constant after construction; start() and stop() from the server's start
// and stop, the rest from any thread.
class AlertChannels {
public:
  struct Setup {
    std::filesystem::path dataDirectory;
    std::shared_ptr<DesktopNotifier> desktop;  // How this computer shows alerts.
    std::unique_ptr<PushSender> push;          // Absent: loaded from the data folder.
    std::unique_ptr<PushSender> fallback;      // Absent: the desktop.
    std::shared_ptr<TollyClock> clock;
    asio::any_io_executor executor;  // The event loop.
  };

  explicit AlertChannels(Setup setup);
  ~AlertChannels();  // Call stop() first once started.
  AlertChannels(const AlertChannels&) = delete;
  AlertChannels& operator=(const AlertChannels&) = delete;

  // The push sender's choice for this data folder ("apns.json").
  static std::unique_ptr<PushSender> loadPush(const std::filesystem::path& dataDirectory,
                                              std::shared_ptr<DesktopNotifier> desktop);

  PushSender& push() const { return *push_; }
  PushSender& fallback() const { return *fallback_; }
  // The channels beside push and the desktop (ntfy, MQTT), for the alert center.
  std::vector<AlertChannel*> channels() const;
  bool hasMqtt() const { return mqtt_ != nullptr; }

  // Why the desktop cannot show alerts, when the fallback is the desktop.
  std::optional<std::string> desktopProblem() const;
  // The ntfy line ("ntfy: on (TOPIC)", or why it is off); absent without "ntfy.json".
  std::optional<std::string> ntfyStatus() const;
  // The MQTT line ("MQTT: connected to HOST:PORT", or why not); absent without "mqtt.json".
  std::optional<std::string> mqttStatus() const;
  // Every channel's line beside push, in the order above.
  std::vector<std::string> statusLines() const;

  void start();
  // Stops the channels; MQTT's last words are sent from `blocking`.
  asio::awaitable<void> stop(asio::any_io_executor blocking);

private:
  void loadNtfy(const std::filesystem::path& dataDirectory);
  void loadMqtt(const std::filesystem::path& dataDirectory);

  const std::shared_ptr<TollyClock> clock_;
  const asio::any_io_executor executor_;
  std::unique_ptr<PushSender> push_;
  std::unique_ptr<PushSender> fallback_;
  // Absent without "ntfy.json", or when it cannot be used (then ntfyStatus_ says why).
  std::unique_ptr<NtfyPublisher> ntfy_;
  std::optional<std::string> ntfyStatus_;
  // Absent without "mqtt.json", or when it cannot be used (then mqttStatus_ says why).
  std::unique_ptr<MqttPublisher> mqtt_;
  std::optional<std::string> mqttStatus_;
};

}  // namespace tolly
