#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"
#include "server/alerts/Alert.h"
#include "server/history/HistoryEpisode.h"
#include "server/history/HistoryOutage.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

// The history rows of what the alert center sees: each camera's open
// episode (kind, loudest window) from its cry alert to its end, and the
// outages. Pure value, kept on the alert center's strand.
class HistoryTracker {
public:
  // Shorter unwatched stretches are reconnects (a relay switch, the hub
  // starting), not outages worth a bar in the night.
  static constexpr double kShortestOutageSeconds = 10;

  // A cry (or talking) alert was sent: the episode `eventID` opens.
  HistoryEpisode cryAlerted(const UUID& eventID, const Alert& alert, WallTime start);
  // A window of the open episode was heard with this confidence.
  void heard(const UUID& cameraID, float confidence);
  // The open episode is crying now: its row when it was talking until now.
  std::optional<HistoryEpisode> becameCry(const UUID& cameraID);
  // The open episode ended: its final row.
  std::optional<HistoryEpisode> ended(const UUID& cameraID, WallTime end);

  // The row of an unwatched stretch from `since` (clock seconds, as `at`):
  // open while `end` is absent; absent for a reconnect that ended quickly.
  static std::optional<HistoryOutage> outage(const UUID& cameraID, const std::string& cameraName,
                                             const std::optional<std::string>& reason, double since,
                                             std::optional<double> end, WallTime sinceDate,
                                             std::optional<WallTime> endDate);

private:
  std::map<UUID, HistoryEpisode> open_;  // Camera → its open episode.
};

}  // namespace tolly
