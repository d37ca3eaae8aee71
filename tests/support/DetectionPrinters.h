/*
 * Gives gtest readable output for DetectorHealth, through describe(), and for CryState, printing
 * its fields with absent times shown as "none".
 */
#pragma once

// Readable test failure messages for the detection vocabulary.

#include "core/detection/CryState.h"
#include "core/detection/DetectorHealth.h"

#include <ostream>

namespace tolly {

inline void PrintTo(const DetectorHealth& health, std::ostream* os) { *os << describe(health); }

inline void PrintTo(const CryState& s, std::ostream* os) {
  *os << "{crying " << s.crying << ", lastCryAt ";
  if (s.lastCryAt) {
    *os << *s.lastCryAt;
  } else {
    *os << "none";
  }
  // Indexed by the integer value of change, so this order must follow the enum's order.
  static constexpr const char* kChanges[] = {"none", "started", "refreshed", "ended"};
  *os << ", confidence " << s.confidence << ", " << rawValue(s.cause) << ", "
      << kChanges[static_cast<int>(s.change)] << ", startedAt ";
  if (s.startedAt) {
    *os << *s.startedAt;
  } else {
    *os << "none";
  }
  *os << "}";
}

}  // namespace tolly
