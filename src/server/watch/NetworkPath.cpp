/*
 * Remembers the last path seen, so each update can tell a return from a repeat.
 */
#include "server/watch/NetworkPath.h"

namespace tolly {

bool NetworkPathTracker::update(const NetworkPath& path) {
  // Unusable then usable, or usable with a changed interface list, gives true; an unusable path
  // never does.
  const bool cameBack = path.satisfied && (!lastSatisfied_ || path.interfaces != lastInterfaces_);
  lastSatisfied_ = path.satisfied;
  lastInterfaces_ = path.interfaces;
  return cameBack;
}

}  // namespace tolly
