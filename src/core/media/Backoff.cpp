/*
 * Doubling back-off waits with a cap and an optional random share.
 */
#include "core/media/Backoff.h"

#include <algorithm>
#include <cmath>

namespace tolly {

double Backoff::baseDelay(int failures) const {
  if (failures <= 0) return 0;
  // The exponent is held at 30 at most; with the defaults, 3 failures give min(2 * 4, 60) = 8 s.
  return std::min(initial * std::ldexp(1.0, std::min(failures, 31) - 1), maximum);
}

double Backoff::delay(int failures, double unit) const {
  const double base = baseDelay(failures);
  return base + std::clamp(unit, 0.0, 1.0) * jitterFraction * base;
}

}  // namespace tolly
