/*
 * Keeps the last yieldWindows cry-label values in a ring; clear zeroes every slot, so unfilled
 * slots read as 0.
 */
#include "core/detection/yamnet/RecentCryLabels.h"

#include <algorithm>

namespace tolly {

float RecentCryLabels::highest() const { return *std::max_element(last_.begin(), last_.end()); }

void RecentCryLabels::note(float cryLabels) {
  last_[next_] = cryLabels;
  next_ = (next_ + 1) % last_.size();
}

void RecentCryLabels::clear() {
  last_.fill(0);
  next_ = 0;
}

}  // namespace tolly
