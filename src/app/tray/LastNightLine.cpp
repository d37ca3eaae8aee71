/*
 * Formats the panel's night summary and its durations.
 */
#include "app/tray/LastNightLine.h"

namespace tolly {

std::string spanText(std::chrono::seconds span) {
  // Rounds to the nearest minute and clamps negatives to 0: 29 s gives 0 min, 30 s gives 1 min,
  // and 18600 s gives 310 minutes, shown as "5 h 10 min".
  const long long minutes = (std::max<long long>(0, span.count()) + 30) / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  const std::string hours = std::to_string(minutes / 60) + " h";
  return minutes % 60 ? hours + " " + std::to_string(minutes % 60) + " min" : hours;
}

std::string lastNightLine(const std::optional<NightSummary>& night, const std::optional<std::string>& problem) {
  // A problem outranks any summary; with no summary and no problem the line is empty.
  if (problem) return *problem;
  if (!night) return "";
  const std::string cries =
      night->cryEpisodes == 0
          ? "no crying"
          : std::to_string(night->cryEpisodes) + (night->cryEpisodes == 1 ? " cry, " : " cries, ") +
                spanText(night->crying) + " in all";
  return "Last night: " + cries + "; longest quiet stretch " + spanText(night->longestQuiet);
}

}  // namespace tolly
