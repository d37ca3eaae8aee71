#pragma once

#include "support/FileText.h"

#include <sstream>
#include <string>

namespace tolly::test {

// The machine's 1, 5 and 15 minute load averages ("0.48 1.18 1.68"), for
// benchmark reports: figures mean little without the load they ran under.
inline std::string loadAverage() {
  // "0.48 1.18 1.68 2/345 6789": keep the three averages.
  std::istringstream in(fileText("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace tolly::test
