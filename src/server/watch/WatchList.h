#pragma once

#include "core/diagnostics/Log.h"
#include "core/model/CameraConfig.h"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace tolly {

// Chooses which stored cameras get a watcher. cameras.json can be edited by
// hand: an id that appears twice is watched once, as its first entry, and
// only the first kMaxCameras distinct cameras are watched, so a list of
// thousands cannot start thousands of watchers (each camera runs two
// threads). Each problem is logged when it first appears, and again only
// after it went away and came back.
//
// One caller at a time (the server's reconciliation).
class WatchList {
public:
  // What the phone API allows: it refuses a 17th camera.
  static constexpr std::size_t kMaxCameras = 16;

  // The cameras to watch, in the stored order.
  std::vector<CameraConfig> select(const std::vector<CameraConfig>& stored);

private:
  const Logger log_{"com.quarnel.tollymac", "server"};
  std::set<std::string> reported_;  // The log lines of the problems last seen.
};

}  // namespace tolly
