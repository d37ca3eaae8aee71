/*
 * Gives GoogleTest PrintTo overloads so failed expectations show watcher states and events as
 * text; each event prints its time, then its payload.
 */
#pragma once

// Readable test failure messages for watcher states and events.

#include "server/watch/WatcherEvent.h"
#include "support/DetectionPrinters.h"

#include <ostream>

namespace tolly {

inline void PrintTo(const WatcherState& s, std::ostream* os) {
  *os << s.code();
  // Only retrying and classifierStalled states add details; other kinds print just their code.
  if (s.kind == WatcherState::Kind::retrying) *os << "(" << s.reason << ", next at " << s.nextAt << ")";
  if (s.kind == WatcherState::Kind::classifierStalled) *os << "(" << s.reason << ")";
}

inline void PrintTo(const WatcherStateChanged& e, std::ostream* os) {
  *os << "at " << e.at << ": state ";
  PrintTo(e.state, os);
}
inline void PrintTo(const CryEpisodeChanged& e, std::ostream* os) {
  *os << "at " << e.at << ": cry ";
  PrintTo(e.cry, os);
}
inline void PrintTo(const DetectorHealthChanged& e, std::ostream* os) {
  *os << "at " << e.at << ": detector ";
  PrintTo(e.health, os);
}
inline void PrintTo(const WatcherEvent& e, std::ostream* os) {
  // Dispatches to the overload for whichever alternative the event holds.
  std::visit([os](const auto& alternative) { PrintTo(alternative, os); }, e);
}

}  // namespace tolly
