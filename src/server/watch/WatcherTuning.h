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
  // After a source switch (relay to camera or back) a cry episode under way
  // is kept this long once the new source is live, for its detector to hear
  // the cry again; then it ends.
  double episodeCarryGrace = 15;

  friend bool operator==(const WatcherTuning&, const WatcherTuning&) = default;
};

}  // namespace tolly
