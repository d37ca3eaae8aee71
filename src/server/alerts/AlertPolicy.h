#pragma once

#include "core/detection/EpisodeCause.h"
#include "core/model/UUID.h"
#include "server/alerts/Alert.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

// Decides when a parent is told something: a cry (or talking) starts, it
// goes on, a camera has not been watched for a while, or cry detection
// stalled. Pure value: times in (clock seconds), alerts out. Operations on an
// unknown camera change nothing and return no alert.
class AlertPolicy {
public:
  struct CameraTrack {
    std::string name;
    bool crying = false;  // An episode is open.
    EpisodeCause cause = EpisodeCause::cry;
    std::optional<double> lastCryAlertAt;  // Last cry or reminder of the open episode.
    std::optional<double> lastCryAt;       // Latest time the episode was known to go on.
    std::optional<double> notWatchedSince;  // Absent while live.
    std::optional<std::string> lastReason;  // Why it was last not watched.
    bool downAlerted = false;   // For the current unwatched stretch.
    bool stallAlerted = false;  // For the current stall.

    friend bool operator==(const CameraTrack&, const CameraTrack&) = default;
  };

  double reAlertAfter = 120;     // Between reminders; also how long a silent episode lasts.
  double cameraDownAfter = 300;  // Unwatched this long: a camera-down alert.

  // A known camera only gets its name refreshed; a new one starts unwatched.
  void cameraAdded(const UUID& id, const std::string& name, double at);
  void cameraRemoved(const UUID& id);

  std::vector<Alert> watchState(const UUID& id, bool live, const std::optional<std::string>& reason,
                                bool stalled, double at);
  std::vector<Alert> cryStarted(const UUID& id, EpisodeCause cause, double at);
  // Crying true is cryStarted; false ends the episode without an alert.
  std::vector<Alert> cryChanged(const UUID& id, bool crying, EpisodeCause cause, double at);
  // Reminders and camera-down alerts, sorted by camera name (stable).
  std::vector<Alert> tick(double at);

  // The open episode's cause; absent when not crying or unknown.
  std::optional<EpisodeCause> episodeCause(const UUID& id) const;
  const CameraTrack* track(const UUID& id) const;
  const std::map<UUID, CameraTrack>& cams() const { return cams_; }

private:
  std::map<UUID, CameraTrack> cams_;
};

}  // namespace tolly
