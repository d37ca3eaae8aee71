/*
 * Maps x through the knots piecewise linearly, holding the end knots' y beyond either end.
 */
#include "core/detection/yamnet/ScoreCurve.h"

namespace tolly {

float ScoreCurve::operator()(float x) const {
  if (knots.empty()) return x;
  if (x <= knots.front().first) return knots.front().second;
  for (std::size_t i = 1; i < knots.size(); ++i) {
    const auto [x1, y1] = knots[i];
    if (x <= x1) {
      const auto [x0, y0] = knots[i - 1];
      // Knots (0,0),(2,10) with x=0.5 give 2.5; equal x0 and x1 never reach here, since x ≤ x0
      // returned at the knot before.
      return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
    }
  }
  return knots.back().second;
}

}  // namespace tolly
