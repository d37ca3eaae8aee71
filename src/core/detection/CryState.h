#pragma once

#include "core/detection/EpisodeCause.h"

#include <optional>

namespace tolly {

// What a cry detector publishes about episodes: one value per change of an
// episode, so a listener learns of a start, a refresh or an end by this road
// alone. Times are on the audio host-time axis.
struct CryState {
  // What this value reports. `none`: no episode yet, or the detector was reset.
  enum class Change { none, started, refreshed, ended };

  bool crying = false;              // An episode (cry or voice) is open.
  std::optional<double> lastCryAt;  // Last qualifying window of the current or last episode.
  float confidence = 0;             // Cry confidence of the most recent window.
  EpisodeCause cause = EpisodeCause::cry;
  // The newest qualifying window's confidence in what made it qualify: the
  // voice confidence for a voice window. A voice episode's own windows have a
  // cry confidence near 0, which says nothing about what is heard.
  float qualifyingConfidence = 0;
  // started: an episode opened; refreshed: a qualifying window (or a new
  // cause) during it; ended: it closed.
  Change change = Change::none;
  std::optional<double> startedAt;  // When the current or last episode opened.

  friend bool operator==(const CryState&, const CryState&) = default;
};

}  // namespace tolly
