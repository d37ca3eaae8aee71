#pragma once

#include <utility>
#include <vector>

namespace tolly {

// A rising curve through (x, y) knots: flat beyond the first and last knot,
// straight between them. Knots are in increasing x and never falling y; no
// knots is the identity. A plain value; any thread.
struct ScoreCurve {
  std::vector<std::pair<float, float>> knots;

  float operator()(float x) const;
  friend bool operator==(const ScoreCurve&, const ScoreCurve&) = default;
};

}  // namespace tolly
