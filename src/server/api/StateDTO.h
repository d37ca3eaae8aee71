#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolly {

// One watched camera in GET /v1/state.
struct CameraStateDTO {
  UUID id;
  std::string url;  // Empty when the camera is no longer stored.
  bool detectorOK = false;
  std::string episode = "none";  // "none", "cry" or "voice".
  std::optional<WallTime> since;
};

// GET /v1/state.
struct StateDTO {
  WallTime now;
  std::vector<CameraStateDTO> cameras;
};

void to_json(nlohmann::json& json, const CameraStateDTO& dto);
void to_json(nlohmann::json& json, const StateDTO& dto);

}  // namespace tolly
