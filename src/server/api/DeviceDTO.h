#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tolly {

// A paired phone in GET /v1/devices and PUT /v1/devices/me/apns.
struct DeviceDTO {
  UUID id;
  std::string name;
  WallTime pairedAt;
  std::optional<WallTime> lastSeenAt;
  bool pushEnabled = false;
};

// PUT /v1/devices/me/apns body: absent, null or empty token removes it. Any
// other key is refused.
struct APNsTokenDTO {
  std::optional<std::string> apnsToken;
  std::optional<bool> apnsSandbox;  // Absent means false.
};

void to_json(nlohmann::json& json, const DeviceDTO& dto);
void from_json(const nlohmann::json& json, APNsTokenDTO& dto);

}  // namespace tolly
