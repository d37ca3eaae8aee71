#pragma once

#include "core/detection/yamnet/ScoreCurve.h"
#include "core/detection/yamnet/YamnetModel.h"

#include <limits>
#include <optional>
#include <vector>

namespace tolly {

// A logistic regression on YAMNet's 1,024-value embedding that tells a crying
// baby from the sounds YAMNet's own labels confuse with one: much crying
// scores as "Speech" or an animal there, while the embedding still holds what
// makes it a cry. Its probability goes through `curve` to a cry confidence,
// which the calibration sets beside the labels' own. A plain value; any thread.
//
// One confident window is not enough: the head overlaps with a laughing or
// fussing infant for a window or two, never for a run. So the curve reads the
// lowest probability of the window and the `windows - 1` before it. A window
// where a label that says "something else" reaches `unlessAgainst` (as the
// calibration weighs it), or where none of the labels `hears` (a voice, human
// or animal) reaches `hearsAtLeast`, gives the head nothing: clattering dishes
// or an engine are no cry however the embedding looks.
struct YamnetCryHead {
  static constexpr int maxWindows = 8;

  std::vector<float> weights;  // embeddingSize of them, or none: no head.
  float bias = 0;
  ScoreCurve curve;  // Lowest probability of the run to cry confidence.
  int windows = 1;   // 1...maxWindows.
  float unlessAgainst = std::numeric_limits<float>::max();
  std::vector<int> hears;  // YamnetClasses indices; none: every window.
  float hearsAtLeast = 0;

  bool empty() const { return weights.empty(); }
  // The probability that the window is crying, 0...1. No value when the
  // embedding holds a value that is not a finite number.
  std::optional<float> probability(const YamnetModel::Embedding& embedding) const;

  // The head trained by scripts/fit-cry-head (see there).
  static YamnetCryHead fitted();

  friend bool operator==(const YamnetCryHead&, const YamnetCryHead&) = default;
};

}  // namespace tolly
