#pragma once

// A real MQTT broker (Debian's mosquitto) for one test: loopback only, one
// user with a password, nothing kept on disk, in the clear or over TLS with
// a throw-away self-signed certificate. Stopped by its pid.
//
// Owned and driven by one test thread; every wait is bounded.

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolly::test {

class MosquittoBroker {
public:
  static constexpr const char* kUser = "hub";
  static constexpr const char* kPassword = "pw-for-tests";

  // Why it cannot run here, or nullopt when it can.
  static std::optional<std::string> unavailableReason();

  enum class Transport { plain, tls };

  // Starts on a free loopback port. Throws std::runtime_error when it does
  // not get ready in time. `keepsRetained`: retained messages outlive a
  // restart, as on a broker with persistence.
  explicit MosquittoBroker(Transport transport = Transport::plain, bool keepsRetained = false);
  ~MosquittoBroker();

  std::uint16_t port() const { return port_; }
  // With TLS: the broker's certificate (for "localhost" and 127.0.0.1),
  // which is its own authority.
  std::filesystem::path certificate() const { return folder_.path() / "cert.pem"; }
  void stop();
  void start();  // Again, on the same port, with nothing retained (unless kept).

private:
  TempFolder folder_;
  std::unique_ptr<ChildProcess> broker_;
  std::uint16_t port_ = 0;
};

// mosquitto_sub on every topic of the broker, as the hub's user: each
// message a line "RETAIN TOPIC PAYLOAD" (RETAIN 1 or 0).
class MqttWatcher {
public:
  explicit MqttWatcher(std::uint16_t port);
  // Lines until one starts with `prefix`; that line, or nullopt on timeout.
  std::optional<std::string> waitFor(const std::string& prefix);
  // Lines until one ends with `suffix` ("tollymac/health ok", retained or not).
  std::optional<std::string> waitForEnding(const std::string& suffix);
  // Every line read so far.
  const std::vector<std::string>& seen() const { return seen_; }

private:
  std::unique_ptr<ChildProcess> sub_;
  std::vector<std::string> seen_;
};

}  // namespace tolly::test
