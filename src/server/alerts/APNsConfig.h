#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tolly {

// The push credentials the operator puts in the data folder as "apns.json":
// which signing key, whose team, which app. Plain value.
struct APNsConfig {
  static constexpr const char* kDefaultTopic = "com.quarnel.tolly";

  std::string keyPath;  // The ".p8" key file; a leading "~" is the home folder.
  std::string keyID;    // Sent as the provider token's "kid".
  std::string teamID;   // Sent as the provider token's "iss".
  std::optional<std::string> topic;  // The phone app's bundle identifier.

  std::string resolvedTopic() const { return topic ? *topic : kDefaultTopic; }

  // Reads and decodes the file, or says what is wrong with it in the file's
  // words: "APNs: FILE cannot be read", "... is not JSON", "... is not a
  // JSON object", "APNs: FILE: missing \"keyID\"", "APNs: FILE: \"teamID\"
  // is not a string". Never quotes a value.
  static std::variant<APNsConfig, std::string> read(const std::filesystem::path& file);
  // read() without the reason: absent when the file is not a configuration.
  static std::optional<APNsConfig> load(const std::filesystem::path& file);

  friend bool operator==(const APNsConfig&, const APNsConfig&) = default;
};

// The object's keys are "keyPath", "keyID", "teamID" and optional "topic";
// other keys are ignored.
void to_json(nlohmann::json& j, const APNsConfig& config);
void from_json(const nlohmann::json& j, APNsConfig& config);

}  // namespace tolly
