#pragma once

#include "core/model/CameraConfig.h"
#include "core/model/UUID.h"
#include "server/alerts/AlertChannel.h"
#include "server/alerts/MqttConfig.h"
#include "server/watch/WatcherEvent.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;

namespace tolly {

// Reports the hub to the home's MQTT broker: per camera whether a child
// cries, the watcher's state and the camera's connectivity, the hub's
// health, and every alert as an event; with Home Assistant discovery
// configs so they appear as one device per camera. Everything but the
// events is retained and published again on every (re)connection; a last
// will marks the hub offline when it vanishes. Topics hold camera ids only,
// never names.
//
// libmosquitto's own thread keeps the connection, reconnecting with
// back-off. Every member may be called from any thread and never waits for
// the network.
class MqttPublisher final : public AlertChannel {
public:
  struct Options {
    int keepAlive = 30;       // Seconds.
    int firstReconnect = 1;   // Seconds; doubles up to the longest.
    int longestReconnect = 60;
  };

  explicit MqttPublisher(MqttConfig config) : MqttPublisher(std::move(config), Options{}) {}
  MqttPublisher(MqttConfig config, Options options);
  ~MqttPublisher() override;  // Stops first.
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Starts connecting. Does nothing when already started.
  void start();
  // Marks the hub offline and disconnects; waits for libmosquitto's thread.
  // Does nothing unless started; the publisher cannot start again.
  void stop();

  // The cameras to report: new ones get their discovery configs, gone ones
  // have theirs (and their states) removed.
  void setCameras(const std::vector<CameraConfig>& cameras);
  // A watcher's event: crying, watcher state, connectivity.
  void observe(const WatcherEvent& event);
  // The hub's health summary line.
  void setHealth(const std::string& health);

  void publish(const Alert& alert) override;  // On "<prefix>/<camera id>/event".
  std::optional<std::string> problem() const override;
  // "MQTT: connected to HOST:PORT", or why not.
  std::string statusText() const override;

  // The topics, for tests and the documentation.
  std::string availabilityTopic() const;
  std::string stateTopic(const UUID& camera, const std::string& what) const;
  std::string configTopic(const char* component, const UUID& camera, const std::string& what) const;

private:
  struct Camera {
    std::string name;
    bool crying = false;
    std::string cause = "cry";
    double confidence = 0;
    std::string watcher = "connecting";
    std::string reason;
    bool connected = false;
  };

  static void onConnect(mosquitto*, void* self, int rc);
  static void onDisconnect(mosquitto*, void* self, int rc);

  // All with lock_ held.
  void send(const std::string& topic, const std::string& payload, bool retain);
  void announce(const UUID& id, const Camera& camera);
  void withdraw(const UUID& id);
  void sendStates(const UUID& id, const Camera& camera);
  void sendAll();

  const MqttConfig config_;
  const Options options_;
  mosquitto* client_ = nullptr;

  mutable std::mutex lock_;  // Guards the fields below and every publish.
  bool started_ = false;
  bool stopped_ = false;
  bool connected_ = false;
  std::optional<std::string> problem_;
  std::map<UUID, Camera> cameras_;
  std::string health_;
};

}  // namespace tolly
