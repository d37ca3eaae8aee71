#include "core/detection/yamnet/YamnetCryHead.h"

#include <algorithm>
#include <cmath>

namespace tolly {

std::optional<float> YamnetCryHead::probability(const YamnetModel::Embedding& embedding) const {
  if (empty()) return 0.0f;
  double logit = bias;
  const std::size_t n = std::min(weights.size(), embedding.size());
  for (std::size_t i = 0; i < n; ++i) logit += static_cast<double>(weights[i]) * embedding[i];
  // Any NaN or infinity in the embedding makes the sum one too.
  if (!std::isfinite(logit)) return std::nullopt;
  return static_cast<float>(1.0 / (1.0 + std::exp(-logit)));
}

}  // namespace tolly
