#pragma once

#include "core/model/CameraConfig.h"
#include "core/model/WallClock.h"
#include "server/api/HealthDTO.h"
#include "server/relay/RelayStatus.h"
#include "server/watch/WatcherSnapshot.h"

#include <functional>
#include <vector>

namespace tolly {

// What the health summary is built from, read at one moment.
struct HealthInputs {
  std::vector<WatcherSnapshot> snapshots;  // Supervisor order.
  std::vector<CameraConfig> cameras;       // Store order.
  RelayStatus relay;
  double now = 0;                          // Server clock.
  WallTime wallNow;                        // The calendar at `now`.
  bool pushConfigured = false;
  std::string push;
  std::vector<std::string> alertChannels;  // Status lines of the channels beside push.
  std::optional<std::string> deliveryProblem;  // Why alerts last failed to get out.
  std::function<bool(const UUID&)> passwordPending;  // A keyring read is still out.
};

// The health summary served to phones and printed by the headless face.
// Pure: no clock, no I/O.
HealthDTO buildHealth(const HealthInputs& in);

}  // namespace tolly
