#pragma once

namespace tolly {

// Time limits of camera watching, in seconds.
struct WatcherTuning {
  double tick = 1;
  double connectHangTimeout = 45;
  double audioStallTimeout = 60;
  double minBackoff = 2;
  double maxBackoff = 60;
  double cryRefreshEvery = 10;
  double cryMismatchGrace = 2;

  friend bool operator==(const WatcherTuning&, const WatcherTuning&) = default;
};

}  // namespace tolly
