#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tolly {

// One paired phone. Its bearer token is never stored, only the token's
// lower-case hexadecimal SHA-256.
struct DeviceRecord {
  UUID id;
  std::string name;
  std::string tokenHash;
  std::optional<std::string> apnsToken = std::nullopt;
  bool apnsSandbox = false;
  WallTime pairedAt{};
  std::optional<WallTime> lastSeenAt = std::nullopt;

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// Keys "apnsSandbox", "apnsToken", "id", "lastSeenAt", "name", "pairedAt",
// "tokenHash"; dates in ISO 8601; absent optionals left out.
void to_json(nlohmann::json& json, const DeviceRecord& device);
void from_json(const nlohmann::json& json, DeviceRecord& device);

}  // namespace tolly
