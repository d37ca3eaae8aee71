#pragma once

#include "core/model/CameraConfig.h"
#include "server/relay/RelayStatus.h"

#include <string>
#include <vector>

namespace tolly {

// The tray's line about the relay: what it does for the stored cameras, and
// whether that is as it should be (off counts as fine).
struct RelayLine {
  std::string text;
  bool ok = true;

  static RelayLine of(const RelayStatus& status, const std::vector<CameraConfig>& cameras);

  friend bool operator==(const RelayLine&, const RelayLine&) = default;
};

}  // namespace tolly
