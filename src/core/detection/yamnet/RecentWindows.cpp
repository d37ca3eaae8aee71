/*
 * Records each window's cry labels, head probability and infant voice share in three rings indexed
 * by one running count, which also tells how many windows were heard since the last clear.
 */
#include "core/detection/yamnet/RecentWindows.h"

#include <algorithm>

namespace tolly {

float RecentWindows::highestCryLabels() const { return *std::max_element(cryLabels_.begin(), cryLabels_.end()); }

float RecentWindows::lowestHead(int count) const {
  if (count <= 0) return 1;
  const auto n = static_cast<std::size_t>(count);
  // Asking for more windows than the ring holds or than were heard gives 0, so a head run counts
  // only windows actually heard. With next_ 5 and 4 slots, count 2 reads slots 0 and 3.
  if (n > head_.size() || next_ < n) return 0;
  float lowest = 1;
  for (std::size_t back = 1; back <= n; ++back) lowest = std::min(lowest, head_[(next_ - back) % head_.size()]);
  return lowest;
}

float RecentWindows::highestInfantVoice(int count) const {
  // Unlike lowestHead, clamps count to the windows heard and held instead of returning 0.
  const auto n = std::min({static_cast<std::size_t>(std::max(count, 0)), infantVoice_.size(), next_});
  float highest = 0;
  for (std::size_t back = 1; back <= n; ++back)
    highest = std::max(highest, infantVoice_[(next_ - back) % infantVoice_.size()]);
  return highest;
}

void RecentWindows::note(const YamnetCalibration::Confidences& window) {
  cryLabels_[next_ % cryLabels_.size()] = window.cryLabels;
  head_[next_ % head_.size()] = window.head;
  infantVoice_[next_ % infantVoice_.size()] = window.infantVoice;
  ++next_;
}

void RecentWindows::clear() {
  cryLabels_.fill(0);
  head_.fill(0);
  infantVoice_.fill(0);
  next_ = 0;
}

}  // namespace tolly
