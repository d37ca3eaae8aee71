/*
 * Converts episode causes to and from lower-case text; unknown text parses to nullopt.
 */
#include "core/detection/EpisodeCause.h"

namespace tolly {

std::string_view rawValue(EpisodeCause cause) {
  return cause == EpisodeCause::voice ? "voice" : "cry";
}

std::optional<EpisodeCause> episodeCauseFromRaw(std::string_view raw) {
  if (raw == "cry") return EpisodeCause::cry;
  if (raw == "voice") return EpisodeCause::voice;
  return std::nullopt;
}

}  // namespace tolly
