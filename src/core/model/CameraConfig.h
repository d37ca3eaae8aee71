#pragma once

#include "core/model/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tolly {

// The stored description of one camera. It holds no password: that lives in
// the secret store under the camera's id and meets the configuration only in
// a CameraEndpoint when a stream is opened. No validation here; the URL is
// checked when a stream opens.
struct CameraConfig {
  UUID id;
  std::string name;
  std::string url;                          // Main stream, normally without user information.
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> substreamURL = std::nullopt;  // Lower-resolution stream offered through the relay.

  friend bool operator==(const CameraConfig&, const CameraConfig&) = default;
};

// JSON keys "id", "name", "url", "username", "substreamURL"; absent optionals
// are left out. Decoding requires "id", "name" and "url" and throws otherwise.
void to_json(nlohmann::json& json, const CameraConfig& camera);
void from_json(const nlohmann::json& json, CameraConfig& camera);

}  // namespace tolly

template <>
struct std::hash<tolly::CameraConfig> {
  std::size_t operator()(const tolly::CameraConfig& c) const noexcept {
    std::size_t h = std::hash<tolly::UUID>()(c.id);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>()(c.name));
    mix(std::hash<std::string>()(c.url));
    mix(std::hash<std::optional<std::string>>()(c.username));
    mix(std::hash<std::optional<std::string>>()(c.substreamURL));
    return h;
  }
};
