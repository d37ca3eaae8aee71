/*
 * Gives each health kind its log name and formats a health value for logs, quoting the reason only
 * for a stall.
 */
#include "core/detection/DetectorHealth.h"

namespace tolly {

const char* caseName(DetectorHealth::Kind kind) {
  switch (kind) {
    case DetectorHealth::Kind::starting: return "starting";
    case DetectorHealth::Kind::ok: return "ok";
    case DetectorHealth::Kind::restarting: return "restarting";
    case DetectorHealth::Kind::stalled: return "stalled";
  }
  // Reached only for a value outside the four kinds.
  return "starting";
}

std::string describe(const DetectorHealth& health) {
  if (health.kind == DetectorHealth::Kind::stalled) return "stalled(\"" + health.reason + "\")";
  return caseName(health.kind);
}

}  // namespace tolly
