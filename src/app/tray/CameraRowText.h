#pragma once

#include "server/watch/WatcherSnapshot.h"

#include <string>

namespace tolly {

// The detail line under a camera's name in the panel: its summary without
// the leading name, and whether the child is crying or talking right now.
std::string cameraRowDetail(const WatcherSnapshot& snapshot, double now);

}  // namespace tolly
