/*
 * Maps each watcher state kind to its case name; a value outside the enumerators leaves the switch
 * and reads as "connecting".
 */
#include "server/watch/WatcherState.h"

namespace tolly {

std::string_view WatcherState::code() const {
  switch (kind) {
    case Kind::retrying: return "retrying";
    case Kind::classifierStalled: return "classifierStalled";
    case Kind::connecting: return "connecting";
    case Kind::watching: return "watching";
    case Kind::needsLogin: return "needsLogin";
  }
  return "connecting";
}

}  // namespace tolly
