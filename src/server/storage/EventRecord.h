#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tolly {

// One entry of the event log. The camera's name is copied in so the log stays
// readable after a rename or removal.
struct EventRecord {
  enum class Kind { cry, voice, cameraDown, classifierStalled };

  UUID id;
  UUID cameraID;
  std::string cameraName;
  Kind kind = Kind::cry;
  WallTime startedAt{};
  std::optional<WallTime> endedAt = std::nullopt;  // Absent while it goes on.

  // The end, or the start while the event is still open.
  WallTime lastTime() const { return endedAt ? *endedAt : startedAt; }

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// "cry", "voice", "cameraDown", "classifierStalled".
std::string_view kindName(EventRecord::Kind kind);
std::optional<EventRecord::Kind> parseEventKind(std::string_view text);

// Keys "cameraID", "cameraName", "endedAt", "id", "kind", "startedAt".
// Decoding throws on an unknown kind.
void to_json(nlohmann::json& json, const EventRecord& event);
void from_json(const nlohmann::json& json, EventRecord& event);

}  // namespace tolly
