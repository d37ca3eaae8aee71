#pragma once

#include "server/watch/WatcherEvent.h"

#include <string>

namespace tolly {

// One log line for a watcher event, e.g. "camera 6F1C…: cry episode started
// (voice), crying (voice, confidence 0.81)". Written to the flight log, so a parent can read afterwards when
// each episode started and ended and why a camera was not watched.
std::string eventText(const WatcherEvent& event);

}  // namespace tolly
