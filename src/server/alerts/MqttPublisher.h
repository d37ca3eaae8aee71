#pragma once

#include "core/model/CameraConfig.h"
#include "core/model/TollyClock.h"
#include "core/model/UUID.h"
#include "server/alerts/AlertChannel.h"
#include "server/alerts/MqttConfig.h"
#include "server/watch/WatcherEvent.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
// A thread of its own ("tollymac.mqtt") keeps the connection: it looks the
// broker up, connects without blocking, and after any failure (refused,
// unreachable, unknown name, TLS that does not verify, a lost connection)
// says why in the status and tries again with back-off. Every member but
// stop() may be called from any thread and never waits for the network.
class MqttPublisher final : public AlertChannel {
public:
  struct Options {
    int firstReconnect = 1;   // Seconds; doubles up to the longest.
    int longestReconnect = 60;
    // A broker that takes the connection but does not answer it within this
    // many seconds is given up and tried again. Measured on `clock`; without
    // one, only libmosquitto's keepalive ends the wait.
    double answerWithin = 10;
    std::shared_ptr<TollyClock> clock;
  };

  explicit MqttPublisher(MqttConfig config) : MqttPublisher(std::move(config), Options{}) {}
  MqttPublisher(MqttConfig config, Options options);
  ~MqttPublisher() override;  // Stops first.
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Starts connecting. Does nothing when already started.
  void start();
  // Marks the hub offline and disconnects; waits for the connection's
  // thread (at most a name lookup and about 2 s to send the last words).
  // Does nothing unless started; the publisher cannot start again.
  void stop();

  // The cameras to report: new ones get their discovery configs, gone ones
  // have theirs (and their states) removed, at once or, while the broker is
  // away, as soon as it is back.
  void setCameras(const std::vector<CameraConfig>& cameras) override;
  // A watcher's event: crying, watcher state, connectivity.
  void observe(const WatcherEvent& event) override;
  // The hub's health summary line.
  void setHealth(const std::string& health) override;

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
  static void onLog(mosquitto*, void* self, int level, const char* text);

  void run();  // The connection's thread.
  // Waits `seconds` unless stopped first; false when stopped.
  bool pause(int seconds);
  // The running attempt has waited too long for the broker's answer: says
  // so in the status. Not with the lock held.
  bool silentTooLong();
  // Why an attempt failed, for people: `rc` from libmosquitto, `error` the
  // errno (or getaddrinfo code) it left. Lock held.
  std::string failure(int rc, int error) const;
  // The connection failed or ended: the new status, or absent when a
  // refusal already says more. Lock held.
  std::optional<std::string> noteDown(int rc, int error);

  // All with lock_ held.
  void send(const std::string& topic, const std::string& payload, bool retain);
  void announce(const UUID& id, const Camera& camera);
  void withdraw(const UUID& id);
  void sendStates(const UUID& id, const Camera& camera);
  void sendAll();

  const MqttConfig config_;
  const Options options_;
  mosquitto* client_ = nullptr;
  std::thread thread_;  // Started once by start(), joined by stop().

  mutable std::mutex lock_;  // Guards the fields below and every publish.
  bool started_ = false;
  bool stopped_ = false;
  bool connected_ = false;
  bool refused_ = false;  // The broker answered the last attempt with a refusal.
  bool lost_ = false;     // Was connected, and is not yet again.
  bool down_ = false;     // onDisconnect has noted the failure run() is about to see.
  int failures_ = 0;      // Attempts failed in a row: the back-off grows with them.
  std::condition_variable wake_;  // Ends a back-off pause when stopping.

  // Apart from lock_: libmosquitto logs from calls made under it.
  mutable std::mutex tlsErrorLock_;
  std::string tlsError_;  // OpenSSL's reason for the latest TLS failure.
  std::optional<std::string> problem_;
  std::map<UUID, Camera> cameras_;
  std::set<UUID> withdrawn_;  // Removed while disconnected: withdrawn on connection.
  std::optional<double> attemptAt_;  // On clock: when the running attempt began.
  std::string health_;
};

}  // namespace tolly
