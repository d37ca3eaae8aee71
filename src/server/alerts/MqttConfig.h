#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tolly {

// The home's message broker the hub reports to ("mqtt.json" in the data
// folder). Only the host is required. Plain value.
struct MqttConfig {
  static constexpr const char* kFileName = "mqtt.json";

  std::string host;
  std::uint16_t port = 1883;
  bool tls = false;
  // With tls: the PEM certificates the broker's must chain to, for a broker
  // with its own authority; absent: the system's.
  std::optional<std::filesystem::path> caFile;
  // Seconds between pings; the broker gives the hub up (and publishes its
  // last will) after one and a half of them without a word.
  int keepalive = 30;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // Absent from the file: "tollymac-" and a hash of this machine and data
  // folder, so two hubs on one broker never push each other off.
  std::string clientId = "tollymac";
  std::string topicPrefix = "tollymac";
  std::string discoveryPrefix = "homeassistant";

  // "host:port", for status lines.
  std::string address() const { return host + ":" + std::to_string(port); }

  // The most a client id can hold (the protocol's length field).
  static constexpr std::size_t kLongestClientId = 65535;

  // The configuration in `file`, or the reason it cannot be used, for
  // people: not JSON, no host, a value of the wrong type or empty, a client
  // id too long, a prefix that is not a plain topic, a CA file without TLS
  // or that cannot be read, a password in a file others can read. The reason
  // never quotes the password.
  static std::variant<MqttConfig, std::string> load(const std::filesystem::path& file);

  friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

}  // namespace tolly
