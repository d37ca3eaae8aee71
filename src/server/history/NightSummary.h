#pragma once

#include "server/history/HistoryEpisode.h"
#include "server/history/HistoryOutage.h"
#include "server/history/NightCalendar.h"

#include <chrono>
#include <optional>
#include <vector>

namespace tolly {

// How one night went. Pure value: rows and times in, figures out.
struct NightSummary {
  Night night;
  int cryEpisodes = 0;  // Cry episodes under way at some time of the night; talking is not crying.
  std::chrono::seconds crying{0};  // Within the night, overlaps counted once.
  // The longest time within the night with no crying and every camera
  // listening: an outage is not quiet, nobody heard it.
  std::chrono::seconds longestQuiet{0};
  std::optional<WallTime> firstCry;  // Start of the first cry episode.
  std::optional<WallTime> lastCry;   // Start of the last one.

  // The night as far as `now` (all of it once over). Open rows last until `now`.
  static NightSummary of(const Night& night, const std::vector<HistoryEpisode>& episodes,
                         const std::vector<HistoryOutage>& outages, WallTime now);

  friend bool operator==(const NightSummary&, const NightSummary&) = default;
};

}  // namespace tolly
