#pragma once

#include "core/detection/EpisodeCause.h"

#include <optional>

namespace tolly {

// Detection state of a camera as the hub reports it to a listening device.
struct RemoteDetection {
  bool healthy = false;                 // The hub's detector is working.
  std::optional<EpisodeCause> episode;  // Cause of the hub's open episode; none when idle.

  friend bool operator==(const RemoteDetection&, const RemoteDetection&) = default;
};

}  // namespace tolly
