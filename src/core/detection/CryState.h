#pragma once

#include "core/detection/EpisodeCause.h"

#include <optional>

namespace tolly {

// What a cry detector publishes about episodes. Times are on the audio
// host-time axis.
struct CryState {
  bool crying = false;              // An episode (cry or voice) is open.
  std::optional<double> lastCryAt;  // Last qualifying window of the current or last episode.
  float confidence = 0;             // Cry confidence of the most recent window.
  EpisodeCause cause = EpisodeCause::cry;
  // The newest qualifying window's confidence in what made it qualify: the
  // voice confidence for a voice window. A voice episode's own windows have a
  // cry confidence near 0, which says nothing about what is heard.
  float qualifyingConfidence = 0;

  friend bool operator==(const CryState&, const CryState&) = default;
};

}  // namespace tolly
