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

  friend bool operator==(const CryState&, const CryState&) = default;
};

}  // namespace tolly
