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
  *os << ", confidence " << s.confidence << ", " << rawValue(s.cause) << "}";
}

}  // namespace tolly
