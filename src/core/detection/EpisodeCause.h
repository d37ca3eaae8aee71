#pragma once

#include <optional>
#include <string_view>

namespace tolly {

// What opened (or, for cry, now sustains) an episode.
enum class EpisodeCause { cry, voice };

// "cry", "voice".
std::string_view rawValue(EpisodeCause cause);
std::optional<EpisodeCause> episodeCauseFromRaw(std::string_view raw);

}  // namespace tolly
