#pragma once

#include "core/detection/yamnet/YamnetCalibration.h"

#include <array>
#include <cstddef>

namespace tolly {

// The cry labels' own evidence of the last YamnetCalibration::yieldWindows
// windows of one stretch of audio, for the calibration's voice yield. Owned
// by one classifier; not thread-safe.
class RecentCryLabels {
public:
  float highest() const;
  void note(float cryLabels);
  void clear();  // Audio was skipped, or a window was unusable.

private:
  std::array<float, YamnetCalibration::yieldWindows> last_{};
  std::size_t next_ = 0;
};

}  // namespace tolly
