/*
 * Keeps one MQTT client connected on its own thread and publishes, through it, camera states, Home
 * Assistant discovery configs, the hub's health and alerts. The constructor sets up the client and
 * its last will, start() launches run(), and run() connects without blocking, services the socket,
 * and after each failure waits with back-off before reconnecting. The libmosquitto callbacks run
 * on that thread inside mosquitto_loop and update the shared flags and status under lock_.
 * onConnect republishes everything through sendAll(). The public setters update the cached cameras
 * under the same lock and publish only while connected_, so a reconnection replays whatever they
 * stored meanwhile.
 */
#include "server/alerts/MqttPublisher.h"

#include "core/diagnostics/Log.h"
#include "core/media/Backoff.h"
#include "core/model/JsonText.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <netdb.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace tolly {
namespace {

// A function-local static: built once on first use, thread-safely, and shared by every publisher.
const Logger& mqttLog() {
  static const Logger log("com.quarnel.tollymac", "mqtt");
  return log;
}

// The static's initializer runs only once per process, so library setup happens once however many
// publishers are made; its result is ignored.
void initLibraryOnce() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

// The word published as "state" in the watcher JSON; classifierStalled goes out as
// "detectorStalled".
std::string rawState(WatcherState::Kind kind) {
  switch (kind) {
    case WatcherState::Kind::retrying: return "retrying";
    case WatcherState::Kind::classifierStalled: return "detectorStalled";
    case WatcherState::Kind::connecting: return "connecting";
    case WatcherState::Kind::watching: return "watching";
    case WatcherState::Kind::needsLogin: return "needsLogin";
  }
  // Reached only for a value outside the listed kinds, which is then reported as connecting.
  return "connecting";
}

// Why the broker turned the connection down, for people (CONNACK codes).
std::string refusal(int rc) {
  // Codes 4 and 5 both point at the credentials; any other code is quoted by number, so 6 gives
  // "the broker refused the connection (code 6)".
  switch (rc) {
    case 1: return "the broker does not speak this MQTT version";
    case 2: return "the broker refused the client id; check \"clientId\" in mqtt.json (up to 23 letters and digits suit every broker)";
    case 3: return "the broker is unavailable";
    case 4:
    case 5: return "the broker refused the login; check \"username\" and \"password\" in mqtt.json";
    default: return "the broker refused the connection (code " + std::to_string(rc) + ")";
  }
}

}  // namespace

// Any failure here leaves client_ null and problem_ set, so start() does nothing and the status
// keeps the reason.
MqttPublisher::MqttPublisher(MqttConfig config, Options options)
    : config_(std::move(config)), options_(options) {
  initLibraryOnce();
  // Clean session; `this` comes back to the static callbacks as `self`.
  client_ = mosquitto_new(config_.clientId.c_str(), true, this);
  if (!client_) {
    problem_ = "MQTT: the client could not be made";
    return;
  }
  // run() drives the connection on a thread of ours; publishes only queue.
  mosquitto_threaded_set(client_, true);
  // The CONNACK codes that refusal() reads are those of this protocol version.
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A password is passed on only together with a username.
  if (config_.username) {
    mosquitto_username_pw_set(client_, config_.username->c_str(),
                              config_.password ? config_.password->c_str() : nullptr);
  }
  if (config_.tls) {
    // The peer is always verified; a failure is a state, never a plain connection.
    const int rc = config_.caFile
                       ? mosquitto_tls_set(client_, config_.caFile->c_str(), nullptr, nullptr, nullptr, nullptr)
                       : mosquitto_tls_set(client_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
    // Without a client the publisher stays inert for its whole life.
    if (rc != MOSQ_ERR_SUCCESS) {
      problem_ = "MQTT: TLS cannot be set up (" + std::string(mosquitto_strerror(rc)) + ")";
      mosquitto_destroy(std::exchange(client_, nullptr));
      return;
    }
  }
  // The will: if the broker loses the hub without a clean disconnect, it publishes a retained
  // "offline" at QoS 1 on the availability topic; sendAll() sets it back to "online" on each
  // connection.
  const std::string offline = "offline";
  mosquitto_will_set(client_, availabilityTopic().c_str(), static_cast<int>(offline.size()),
                     offline.data(), 1, true);
  mosquitto_connect_callback_set(client_, &MqttPublisher::onConnect);
  mosquitto_disconnect_callback_set(client_, &MqttPublisher::onDisconnect);
  mosquitto_log_callback_set(client_, &MqttPublisher::onLog);
  // Stays the status until onConnect clears it or a failure replaces it.
  problem_ = "MQTT: connecting to " + config_.address();
}

MqttPublisher::~MqttPublisher() {
  // Joining the thread before destroying the client means no callback can run on a freed client.
  stop();
  if (client_) mosquitto_destroy(client_);
}

void MqttPublisher::stop() {
  {
    std::lock_guard lock(lock_);
    // Before start() there is no thread to end, and stopped_ keeps a second call from running this
    // again.
    if (!started_ || stopped_) return;
    stopped_ = true;
    // Only queued here; run() flushes it in its closing loop.
    if (connected_) send(availabilityTopic(), "offline", true);
    connected_ = false;
    problem_ = "MQTT: stopped";
  }
  // After the lock is released: this ends a back-off pause at once, and the join then waits for
  // run()'s goodbye.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MqttPublisher::start() {
  std::lock_guard lock(lock_);
  // A null client means the constructor failed. started_ is never cleared, so a stopped publisher
  // cannot start again.
  if (!client_ || started_) return;
  started_ = true;
  try {
    // If the thread cannot be made, started_ stays true with the reason in the status; stop() then
    // finds nothing to join.
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    problem_ = "MQTT: the connection thread could not start";
  }
}

void MqttPublisher::run() {
  pthread_setname_np(pthread_self(), "tollymac.mqtt");
  // Refused or unreachable at once: no callback comes, so say why here.
  auto noteFailure = [this](int rc, int error) {
    // Success: any later failure arrives through onDisconnect or mosquitto_loop instead.
    if (rc == MOSQ_ERR_SUCCESS) return;
    std::string said;
    {
      std::lock_guard lock(lock_);
      // After stop() the status stays "stopped".
      if (stopped_) return;
      problem_ = failure(rc, error);
      said = *problem_;
    }
    mqttLog().error(said);
  };
  // The name is looked up here, never on the caller's thread: a slow
  // resolver holds up nothing else.
  auto noteAttempt = [this] {
    std::lock_guard lock(lock_);
    // Without a clock attemptAt_ stays empty and silentTooLong() never fires.
    attemptAt_ = options_.clock ? std::optional(options_.clock->now()) : std::nullopt;
  };
  noteAttempt();
  int rc = mosquitto_connect_async(client_, config_.host.c_str(), config_.port, config_.keepalive);
  // errno is read right after the call, before anything else can change it.
  noteFailure(rc, errno);
  for (;;) {
    // While rc is success the socket is serviced; any failure drops to the back-off branch below.
    if (rc == MOSQ_ERR_SUCCESS) {
      {
        std::lock_guard lock(lock_);
        if (stopped_) break;
      }
      // Returns an error once the connection fails. onDisconnect usually
      // says why first, but not for every TLS failure mid-handshake.
      rc = mosquitto_loop(client_, 200, 1);
      if (rc == MOSQ_ERR_SUCCESS && silentTooLong()) {
        // Took the connection and said nothing: a broker that hangs, or
        // something else on its port. Give up this attempt and retry.
        mosquitto_disconnect(client_);
        // silentTooLong() has already set the status, so this failure goes straight to the
        // back-off without noteDown().
        rc = MOSQ_ERR_NO_CONN;
        continue;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        const int error = errno;
        std::optional<std::string> said;
        {
          std::lock_guard lock(lock_);
          // down_ means onDisconnect already reported this failure; the exchange also clears it
          // for the next one.
          if (!std::exchange(down_, false) && !stopped_) said = noteDown(rc, error);
        }
        if (said) mqttLog().error(*said);
      }
      continue;
    }
    int seconds = 0;
    {
      std::lock_guard lock(lock_);
      if (stopped_) break;
      // failures_ grows with each failed attempt in a row and is reset by onConnect. Backoff turns
      // it into a delay bounded by the two options, truncated to whole seconds.
      ++failures_;
      seconds = static_cast<int>(Backoff{.initial = static_cast<double>(options_.firstReconnect),
                                         .maximum = static_cast<double>(options_.longestReconnect)}
                                     .baseDelay(failures_));
    }
    // False when stop() came during the wait.
    if (!pause(seconds)) break;
    {
      std::lock_guard lock(tlsErrorLock_);
      // Cleared so that failure() cannot attach the previous attempt's OpenSSL reason to a new
      // error.
      tlsError_.clear();
    }
    noteAttempt();
    rc = mosquitto_reconnect_async(client_);
    noteFailure(rc, errno);
  }
  // The offline state queued by stop(), then a clean goodbye (no will).
  mosquitto_disconnect(client_);
  // At most 10 passes of 200 ms, about 2 s, ending early once the socket is closed (-1) or a pass
  // fails.
  for (int i = 0; i < 10 && mosquitto_socket(client_) != -1; ++i) {
    if (mosquitto_loop(client_, 200, 1) != MOSQ_ERR_SUCCESS) break;
  }
}

// Called after each successful loop pass. With answerWithin 10, an attempt begun at 100 and a
// clock reading 110.5 gives true; resetting attemptAt_ makes each attempt report only once, until
// noteAttempt() sets it again.
bool MqttPublisher::silentTooLong() {
  std::string said;
  {
    std::lock_guard lock(lock_);
    if (connected_ || stopped_ || !attemptAt_ || !options_.clock) return false;
    if (options_.clock->now() - *attemptAt_ < options_.answerWithin) return false;
    attemptAt_.reset();
    // The cast truncates, so 2.5 prints as "2".
    const std::string seconds = std::to_string(static_cast<int>(options_.answerWithin));
    problem_ = (lost_ ? "MQTT: reconnecting to " : "MQTT: cannot reach ") + config_.address() +
               " (it took the connection but did not answer within " + seconds + " s)";
    said = *problem_;
  }
  mqttLog().error(said);
  return true;
}

bool MqttPublisher::pause(int seconds) {
  std::unique_lock lock(lock_);
  // The predicate is checked before waiting, so a stop that is already made returns false at once;
  // a timeout returns true.
  return !wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopped_; });
}

// Callers hold lock_, and this takes tlsErrorLock_ inside it. onLog takes only tlsErrorLock_, so
// the two locks are always taken in one order.
std::string MqttPublisher::failure(int rc, int error) const {
  const std::string where = config_.address();
  // Once connected, every failed attempt is part of getting back.
  const std::string reach = (lost_ ? "MQTT: reconnecting to " : "MQTT: cannot reach ") + where;
  std::string tlsError;
  {
    std::lock_guard lock(tlsErrorLock_);
    tlsError = tlsError_;
  }
  switch (rc) {
    case MOSQ_ERR_EAI:
      // libmosquitto leaves getaddrinfo's code in errno.
      return "MQTT: cannot find " + config_.host + " (" + ::gai_strerror(error) + ")";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      // OpenSSL's reason, as kept by onLog (for example "certificate verify failed"), selects the
      // hint that names caFile.
      if (tlsError.find("certificate") != std::string::npos) {
        return "MQTT: the certificate of " + where + " does not verify (" + tlsError +
               "); name its authority with \"caFile\" in mqtt.json";
      }
      return "MQTT: TLS with " + where + " failed (" +
             (tlsError.empty() ? std::string(mosquitto_strerror(rc)) : tlsError) + ")";
    case MOSQ_ERR_ERRNO:
      return reach + " (" + std::strerror(error) + ")";
    case MOSQ_ERR_KEEPALIVE:
      // libmosquitto 2.0 has no text for it ("Unknown error.").
      return reach + " (the broker stopped answering)";
    default:
      return reach + " (" + mosquitto_strerror(rc) + ")";
  }
}

// Runs on run()'s thread. A refusal sets refused_ so the disconnection that follows leaves the
// refusal as the status. Success resets the back-off, lost_ and the silence timer, then
// republishes everything while still under the lock.
void MqttPublisher::onConnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  std::optional<std::string> said;
  {
    std::lock_guard lock(p->lock_);
    if (p->stopped_) return;
    if (rc != 0) {
      p->connected_ = false;
      p->refused_ = true;
      p->problem_ = "MQTT: " + refusal(rc);
    } else {
      p->connected_ = true;
      p->attemptAt_.reset();
      p->failures_ = 0;
      p->lost_ = false;
      p->problem_.reset();
      p->sendAll();
    }
    // Holds the refusal; on success it is empty and a notice is logged instead.
    said = p->problem_;
  }
  if (said) mqttLog().error(*said);
  else mqttLog().notice("MQTT: connected to " + p->config_.address());
}

void MqttPublisher::onDisconnect(mosquitto*, void* self, int rc) {
  const int error = errno;  // Before anything can change it.
  auto* p = static_cast<MqttPublisher*>(self);
  // Zero follows mosquitto_disconnect: silentTooLong()'s retry and the final goodbye.
  if (rc == 0) return;  // Asked for.
  std::optional<std::string> said;
  {
    std::lock_guard lock(p->lock_);
    if (p->stopped_) return;
    p->down_ = true;  // run() need not say it again.
    said = p->noteDown(rc, error);
  }
  if (said) mqttLog().error(*said);
}

// Example: a connected hub whose broker goes quiet gets MOSQ_ERR_KEEPALIVE, so lost_ is set and
// the status becomes "MQTT: reconnecting to host:1883 (the broker stopped answering)".
std::optional<std::string> MqttPublisher::noteDown(int rc, int error) {
  const bool wasConnected = std::exchange(connected_, false);
  // A refusal says more than the disconnection that follows it.
  if (std::exchange(refused_, false)) return std::nullopt;
  if (wasConnected) lost_ = true;
  problem_ = failure(rc, error);
  return problem_;
}

void MqttPublisher::onLog(mosquitto*, void* self, int level, const char* text) {
  // libmosquitto names OpenSSL's reason only in its log:
  // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed".
  if (level != MOSQ_LOG_ERR || std::strncmp(text, "OpenSSL Error", 13) != 0) return;
  // Keeps the text after the last colon, so the example above gives "certificate verify failed";
  // without a colon the whole line is kept.
  const char* reason = std::strrchr(text, ':');
  auto* p = static_cast<MqttPublisher*>(self);
  std::lock_guard lock(p->tlsErrorLock_);
  p->tlsError_ = reason ? reason + 1 : text;
}

std::optional<std::string> MqttPublisher::problem() const {
  std::lock_guard lock(lock_);
  return problem_;
}

std::string MqttPublisher::statusText() const {
  std::lock_guard lock(lock_);
  // No problem means connected.
  if (problem_) return *problem_;
  return "MQTT: connected to " + config_.address();
}

std::string MqttPublisher::availabilityTopic() const { return config_.topicPrefix + "/status"; }

std::string MqttPublisher::stateTopic(const UUID& camera, const std::string& what) const {
  // With prefix "tollymac" and what "crying": "tollymac/<camera id>/crying".
  return config_.topicPrefix + "/" + camera.string() + "/" + what;
}

std::string MqttPublisher::configTopic(const char* component, const UUID& camera,
                                       const std::string& what) const {
  // For example "homeassistant/binary_sensor/tollymac_<camera id>/crying/config".
  return config_.discoveryPrefix + "/" + component + "/tollymac_" + camera.string() + "/" + what +
         "/config";
}

void MqttPublisher::send(const std::string& topic, const std::string& payload, bool retain) {
  // Not connected: dropped; the states go out again on connection.
  (void)mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain);
}

// Three entities share one device object, so Home Assistant groups them; their unique ids come
// from the camera id, so a rename keeps them. Every config is retained.
void MqttPublisher::announce(const UUID& id, const Camera& camera) {
  const std::string uid = "tollymac_" + id.string();
  const nlohmann::json device = {
      {"identifiers", {uid}}, {"name", camera.name}, {"manufacturer", "Tolly"}, {"model", "Camera"}};
  auto entity = [&](const std::string& what, const std::string& name) {
    return nlohmann::json{{"name", name},
                          {"unique_id", uid + "_" + what},
                          {"object_id", uid + "_" + what},
                          {"state_topic", stateTopic(id, what)},
                          {"availability_topic", availabilityTopic()},
                          {"device", device}};
  };
  auto crying = entity("crying", "Crying");
  crying["payload_on"] = "ON";
  crying["payload_off"] = "OFF";
  crying["device_class"] = "sound";
  crying["json_attributes_topic"] = stateTopic(id, "crying/attributes");
  send(configTopic("binary_sensor", id, "crying"), jsonText(crying), true);

  auto watcher = entity("watcher", "Watcher");
  // The watcher topic carries JSON; the template picks "state", and the same topic serves as the
  // attributes.
  watcher["value_template"] = "{{ value_json.state }}";
  watcher["json_attributes_topic"] = stateTopic(id, "watcher");
  send(configTopic("sensor", id, "watcher"), jsonText(watcher), true);

  auto connectivity = entity("connectivity", "Camera connection");
  connectivity["payload_on"] = "ON";
  connectivity["payload_off"] = "OFF";
  connectivity["device_class"] = "connectivity";
  send(configTopic("binary_sensor", id, "connectivity"), jsonText(connectivity), true);
}

// Clears the three configs and four state topics that announce() and sendStates() fill.
void MqttPublisher::withdraw(const UUID& id) {
  // An empty retained message removes a retained one.
  send(configTopic("binary_sensor", id, "crying"), "", true);
  send(configTopic("sensor", id, "watcher"), "", true);
  send(configTopic("binary_sensor", id, "connectivity"), "", true);
  for (const char* what : {"crying", "crying/attributes", "watcher", "connectivity"}) {
    send(stateTopic(id, what), "", true);
  }
}

// Sends every state whether it changed or not, unlike observe().
void MqttPublisher::sendStates(const UUID& id, const Camera& camera) {
  send(stateTopic(id, "crying"), camera.crying ? "ON" : "OFF", true);
  send(stateTopic(id, "crying/attributes"),
       jsonText(nlohmann::json{{"cause", camera.cause}, {"confidence", camera.confidence}}), true);
  send(stateTopic(id, "watcher"), jsonText(nlohmann::json{{"state", camera.watcher}, {"reason", camera.reason}}),
       true);
  send(stateTopic(id, "connectivity"), camera.connected ? "ON" : "OFF", true);
}

void MqttPublisher::sendAll() {
  // "online" goes first, then the hub's own health entity, pending withdrawals, and every camera's
  // config and states.
  send(availabilityTopic(), "online", true);
  // Built from clientId, so hubs with different client ids get different health entities.
  const std::string hub = "tollymac_hub_" + config_.clientId;
  nlohmann::json health = {{"name", "Hub health"},
                           {"unique_id", hub + "_health"},
                           {"object_id", hub + "_health"},
                           {"state_topic", config_.topicPrefix + "/health"},
                           {"availability_topic", availabilityTopic()},
                           {"device", {{"identifiers", {hub}}, {"name", "Tolly hub"}, {"manufacturer", "Tolly"}}}};
  send(config_.discoveryPrefix + "/sensor/" + hub + "/health/config", jsonText(health), true);
  // An empty health is not sent until setHealth() gives one.
  if (!health_.empty()) send(config_.topicPrefix + "/health", health_, true);
  for (const auto& id : withdrawn_) withdraw(id);
  withdrawn_.clear();
  for (const auto& [id, camera] : cameras_) {
    announce(id, camera);
    sendStates(id, camera);
  }
}

// Existing cameras keep their cached states. A new or renamed camera is announced at once when
// connected; a new one also gets its default states. While disconnected nothing is sent, and
// sendAll() covers it on connection.
void MqttPublisher::setCameras(const std::vector<CameraConfig>& cameras) {
  std::lock_guard lock(lock_);
  std::map<UUID, Camera> next;
  for (const auto& c : cameras) {
    auto it = cameras_.find(c.id);
    Camera camera = it != cameras_.end() ? it->second : Camera{};
    const bool renamed = it == cameras_.end() || camera.name != c.name;
    camera.name = c.name;
    if (renamed && connected_) {
      announce(c.id, camera);
      if (it == cameras_.end()) sendStates(c.id, camera);
    }
    next[c.id] = camera;
    // A camera that comes back before the broker does is no longer queued for withdrawal.
    withdrawn_.erase(c.id);
  }
  for (const auto& [id, camera] : cameras_) {
    // Only cameras missing from the new list are removed.
    if (next.count(id)) continue;
    // Without the broker now, later: else Home Assistant keeps a ghost
    // camera that may say "crying" for good.
    if (connected_) withdraw(id);
    else withdrawn_.insert(id);
  }
  cameras_ = std::move(next);
}

// The cache is updated even while disconnected, so sendAll() sends the latest states; while
// connected only the fields that changed are published.
void MqttPublisher::observe(const WatcherEvent& event) {
  // The broker shows no detector health.
  if (std::holds_alternative<DetectorHealthChanged>(event)) return;
  const UUID& id = cameraOf(event);
  std::lock_guard lock(lock_);
  auto it = cameras_.find(id);
  // Events for cameras not given to setCameras() are ignored.
  if (it == cameras_.end()) return;
  Camera& camera = it->second;
  const Camera before = camera;
  if (const auto* changed = std::get_if<WatcherStateChanged>(&event)) {
    camera.watcher = rawState(changed->state.kind);
    camera.reason = changed->state.reason;
    // Connectivity is ON only for these two kinds.
    camera.connected = changed->state.kind == WatcherState::Kind::watching ||
                       changed->state.kind == WatcherState::Kind::classifierStalled;
  } else if (const auto* episode = std::get_if<CryEpisodeChanged>(&event)) {
    camera.crying = episode->cry.crying;
    camera.cause = std::string(rawValue(episode->cry.cause));
    // What made the episode's newest window count: a voice episode's cry
    // confidence is about 0 all along.
    camera.confidence = episode->cry.qualifyingConfidence;
  }
  if (!connected_) return;
  if (camera.crying != before.crying) send(stateTopic(id, "crying"), camera.crying ? "ON" : "OFF", true);
  if (camera.cause != before.cause || camera.confidence != before.confidence) {
    send(stateTopic(id, "crying/attributes"),
         jsonText(nlohmann::json{{"cause", camera.cause}, {"confidence", camera.confidence}}), true);
  }
  if (camera.watcher != before.watcher || camera.reason != before.reason) {
    send(stateTopic(id, "watcher"), jsonText(nlohmann::json{{"state", camera.watcher}, {"reason", camera.reason}}),
         true);
  }
  if (camera.connected != before.connected) {
    send(stateTopic(id, "connectivity"), camera.connected ? "ON" : "OFF", true);
  }
}

void MqttPublisher::setHealth(const std::string& health) {
  std::lock_guard lock(lock_);
  // The same text twice publishes nothing.
  if (health == health_) return;
  health_ = health;
  if (connected_) send(config_.topicPrefix + "/health", health_, true);
}

// Not retained, and dropped while disconnected: an alert is not replayed on reconnection.
void MqttPublisher::publish(const Alert& alert) {
  const nlohmann::json event = {{"kind", std::string(rawValue(alert.kind))},
                                {"cameraId", alert.cameraID.string()},
                                {"camera", alert.cameraName},
                                {"title", alert.title},
                                {"body", alert.body},
                                {"cause", std::string(rawValue(alert.cause))}};
  std::lock_guard lock(lock_);
  if (connected_) send(stateTopic(alert.cameraID, "event"), jsonText(event), false);
}

}  // namespace tolly
