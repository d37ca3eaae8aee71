#pragma once

#include <string>

namespace tolly {

// Whether a cry detector's classifier is producing results.
struct DetectorHealth {
  enum class Kind {
    starting,    // No result yet since the detector was built or reset.
    ok,          // Results are flowing.
    restarting,  // Results stopped while audio flows; the classifier is being rebuilt.
    stalled,     // Rebuilding did not help, or no classifier could be built; see reason.
  };

  Kind kind = Kind::starting;
  std::string reason;  // Only for stalled.

  static DetectorHealth starting() { return {}; }
  static DetectorHealth ok() { return {Kind::ok, {}}; }
  static DetectorHealth restarting() { return {Kind::restarting, {}}; }
  static DetectorHealth stalled(std::string why) { return {Kind::stalled, std::move(why)}; }

  friend bool operator==(const DetectorHealth&, const DetectorHealth&) = default;
};

// "starting", "ok", "restarting", "stalled".
const char* caseName(DetectorHealth::Kind kind);
// The log form: the case name, or stalled("reason") for a stall.
std::string describe(const DetectorHealth& health);

}  // namespace tolly
