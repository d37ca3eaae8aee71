#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"

#include <optional>
#include <string>

namespace tolly {

// A stretch in which a camera was not watched, so nothing could be heard.
// One per camera and start. Plain value.
struct HistoryOutage {
  UUID cameraID;
  std::string cameraName;
  WallTime startedAt;
  std::optional<WallTime> endedAt;    // Absent while it lasts.
  std::optional<std::string> reason;  // Why it was last not watched.

  friend bool operator==(const HistoryOutage&, const HistoryOutage&) = default;
};

}  // namespace tolly
