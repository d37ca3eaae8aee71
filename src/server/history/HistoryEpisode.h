#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"

#include <optional>
#include <string>
#include <string_view>

namespace tolly {

// One cry or talking episode as the history keeps it. Plain value.
struct HistoryEpisode {
  enum class Kind { cry, voice };

  UUID id;  // The event log's record of the same episode.
  UUID cameraID;
  std::string cameraName;  // When the episode began.
  Kind kind = Kind::cry;   // Talking that turned into crying is a cry.
  WallTime startedAt;
  std::optional<WallTime> endedAt;  // Absent while it lasts.
  float peakConfidence = 0;         // The surest window heard, 0...1.

  friend bool operator==(const HistoryEpisode&, const HistoryEpisode&) = default;
};

// "cry", "voice".
std::string_view kindName(HistoryEpisode::Kind kind);
// The kind a stored name stands for; anything but "voice" is a cry, as the
// history has always been read.
HistoryEpisode::Kind historyKindNamed(std::string_view text);

}  // namespace tolly
