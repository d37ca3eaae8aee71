#pragma once

#include "core/detection/yamnet/YamnetCalibration.h"

#include <array>
#include <cstddef>

namespace tolly {

// What the calibration needs of the windows just before this one, in one
// stretch of audio: the cry labels' own evidence of the last
// YamnetCalibration::yieldWindows (for the voice yield) and the cry head's
// probabilities of the last YamnetCryHead::maxWindows - 1 (a head needs a run
// of confident windows) and the share of their loud frames voiced at an
// infant's pitch (the voice veto looks back as far). Owned by one
// classifier; not thread-safe.
class RecentWindows {
public:
  float highestCryLabels() const;
  // The lowest head probability of the `count` windows before this one; 0
  // when fewer windows have been heard since the audio began or was cut.
  float lowestHead(int count) const;
  // The highest infant voice share of the `count` windows before this one
  // (0 for windows not heard since the audio began or was cut).
  float highestInfantVoice(int count) const;
  void note(const YamnetCalibration::Confidences& window);
  void clear();  // Audio was skipped, or a window was unusable.

private:
  std::array<float, YamnetCalibration::yieldWindows> cryLabels_{};
  std::array<float, YamnetCryHead::maxWindows - 1> head_{};
  std::array<float, YamnetCryHead::maxWindows - 1> infantVoice_{};
  std::size_t next_ = 0;  // Windows noted since the last clear.
};

}  // namespace tolly
