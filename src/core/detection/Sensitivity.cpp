/*
 * Maps sensitivities to text and back; parsing compares against each rawValue name, so both
 * directions always agree.
 */
#include "core/detection/Sensitivity.h"

namespace tolly {

std::string_view rawValue(Sensitivity sensitivity) {
  switch (sensitivity) {
    case Sensitivity::low: return "low";
    case Sensitivity::normal: return "normal";
    case Sensitivity::high: return "high";
  }
  return "normal";
}

std::optional<Sensitivity> sensitivityFromRaw(std::string_view raw) {
  for (Sensitivity s : allSensitivities) {
    if (rawValue(s) == raw) return s;
  }
  return std::nullopt;
}

}  // namespace tolly
