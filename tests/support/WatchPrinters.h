#pragma once

// Readable test failure messages for watcher states and events.

#include "server/watch/WatcherEvent.h"
#include "support/DetectionPrinters.h"

#include <ostream>

namespace tolly {

inline void PrintTo(const WatcherState& s, std::ostream* os) {
  *os << s.code();
  if (s.kind == WatcherState::Kind::retrying) *os << "(" << s.reason << ", next at " << s.nextAt << ")";
  if (s.kind == WatcherState::Kind::classifierStalled) *os << "(" << s.reason << ")";
}

inline void PrintTo(const WatcherEvent& e, std::ostream* os) {
  *os << "at " << e.at << ": ";
  switch (e.kind) {
    case WatcherEvent::Kind::state: *os << "state "; PrintTo(e.state, os); break;
    case WatcherEvent::Kind::cryEpisodeStarted: *os << "episode " << rawValue(e.cause); break;
    case WatcherEvent::Kind::cry: *os << "cry "; PrintTo(e.cry, os); break;
    case WatcherEvent::Kind::detector: *os << "detector "; PrintTo(e.detector, os); break;
  }
}

}  // namespace tolly
