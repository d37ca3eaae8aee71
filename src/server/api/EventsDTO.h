#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolly {

// One entry of the event log as phones read it.
struct EventDTO {
  UUID id;
  UUID cameraId;
  std::string cameraName;
  std::string kind;  // "cry", "voice", "cameraDown" or "classifierStalled".
  WallTime startedAt;
  std::optional<WallTime> endedAt;  // Absent while the event is open.
};

// GET /v1/events.
struct EventsDTO {
  std::vector<EventDTO> events;
  WallTime now;
};

void to_json(nlohmann::json& json, const EventDTO& dto);
void to_json(nlohmann::json& json, const EventsDTO& dto);

}  // namespace tolly
