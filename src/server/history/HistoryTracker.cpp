/*
 * Builds history rows from the alert center's events, keeping at most one open episode per camera
 * in open_. cryAlerted opens or replaces a camera's episode, heard raises its peak confidence,
 * becameCry turns a talking episode into a cry, and ended removes the episode and returns its
 * final row. cryAlerted, becameCry and ended return the row for the caller to record; outage
 * builds no state.
 */
#include "server/history/HistoryTracker.h"

#include <algorithm>

namespace tolly {

HistoryEpisode HistoryTracker::cryAlerted(const UUID& eventID, const Alert& alert, WallTime start) {
  HistoryEpisode e;
  e.id = eventID;
  e.cameraID = alert.cameraID;
  e.cameraName = alert.cameraName;
  e.kind = alert.cause == EpisodeCause::voice ? HistoryEpisode::Kind::voice : HistoryEpisode::Kind::cry;
  e.startedAt = start;
  open_[alert.cameraID] = e;
  return e;
}

void HistoryTracker::heard(const UUID& cameraID, float confidence) {
  if (auto it = open_.find(cameraID); it != open_.end()) {
    // The confidence is clamped to 0…1 first, so one out-of-range value cannot push the peak past
    // 1.
    it->second.peakConfidence = std::max(it->second.peakConfidence, std::clamp(confidence, 0.0f, 1.0f));
  }
}

std::optional<HistoryEpisode> HistoryTracker::becameCry(const UUID& cameraID) {
  auto it = open_.find(cameraID);
  if (it == open_.end() || it->second.kind == HistoryEpisode::Kind::cry) return std::nullopt;
  it->second.kind = HistoryEpisode::Kind::cry;
  return it->second;
}

std::optional<HistoryEpisode> HistoryTracker::ended(const UUID& cameraID, WallTime end) {
  auto it = open_.find(cameraID);
  if (it == open_.end()) return std::nullopt;
  HistoryEpisode e = std::move(it->second);
  open_.erase(it);
  // An end before the start is raised to the start, so an episode never ends before it began.
  e.endedAt = std::max(end, e.startedAt);
  return e;
}

std::optional<HistoryOutage> HistoryTracker::outage(const UUID& cameraID, const std::string& cameraName,
                                                    const std::optional<std::string>& reason, double since,
                                                    std::optional<double> end, WallTime sinceDate,
                                                    std::optional<WallTime> endDate) {
  // Only a finished stretch can be too short. For example, since 100 and end 105 is a reconnect
  // and yields nothing, while an open stretch always yields a row.
  if (end && *end - since < kShortestOutageSeconds) return std::nullopt;
  return HistoryOutage{cameraID, cameraName, sinceDate, endDate, reason};
}

}  // namespace tolly
