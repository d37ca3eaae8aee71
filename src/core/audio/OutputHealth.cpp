/*
 * Renders an OutputHealth as short log text, adding the message only for failed and interrupted.
 */
#include "core/audio/OutputHealth.h"

namespace tolly {

std::string describe(const OutputHealth& health) {
  switch (health.kind) {
    case OutputHealth::Kind::running: return "running";
    case OutputHealth::Kind::stopped: return "stopped";
    case OutputHealth::Kind::failed: return "failed(" + health.message + ")";
    case OutputHealth::Kind::interrupted: return "interrupted(" + health.message + ")";
  }
  // Reached only for a Kind value outside the enumerators.
  return "stopped";
}

}  // namespace tolly
