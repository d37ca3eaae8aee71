#pragma once

#include "core/detection/yamnet/ScoreCurve.h"
#include "core/detection/yamnet/YamnetModel.h"

#include <optional>
#include <vector>

namespace tolly {

// A logistic regression on YAMNet's 1,024-value embedding that tells a crying
// baby from the sounds YAMNet's own labels confuse with one: much crying
// scores as "Speech" or an animal there, while the embedding still holds what
// makes it a cry. Its probability goes through `curve` to a cry confidence,
// which the calibration sets beside the labels' own. A plain value; any thread.
struct YamnetCryHead {
  std::vector<float> weights;  // embeddingSize of them, or none: no head.
  float bias = 0;
  ScoreCurve curve;  // Probability to cry confidence.

  bool empty() const { return weights.empty(); }
  // The probability that the window is crying, 0...1. No value when the
  // embedding holds a value that is not a finite number.
  std::optional<float> probability(const YamnetModel::Embedding& embedding) const;
  // The head's cry confidence of the window, 0...1 (0 without a head).
  std::optional<float> confidence(const YamnetModel::Embedding& embedding) const;

  // The head trained by scripts/fit-cry-head (see there); the hub does not
  // use it yet (see YamnetCalibration::fitted).
  static YamnetCryHead fitted();

  friend bool operator==(const YamnetCryHead&, const YamnetCryHead&) = default;
};

}  // namespace tolly
