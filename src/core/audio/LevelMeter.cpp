/*
 * Converts sample amplitudes to decibels relative to full scale for meters, computing RMS and peak
 * in one pass and clamping both at floorDB.
 */
#include "core/audio/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace tolly {

float LevelMeter::dB(float amplitude) {
  // The negated test also sends NaN to the floor; an amplitude of 0.5 gives about -6.02 dB.
  if (!(amplitude > 1e-6f)) return floorDB;
  return std::max(floorDB, 20.0f * std::log10(amplitude));
}

float LevelMeter::rmsDB(std::span<const float> samples) { return levels(samples).rmsDB; }

float LevelMeter::peakDB(std::span<const float> samples) { return levels(samples).peakDB; }

LevelMeter::Levels LevelMeter::levels(std::span<const float> samples) {
  if (samples.empty()) return {};
  double sum = 0;
  float peak = 0;
  for (float s : samples) {
    // Squares are summed in double so long buffers keep their precision.
    sum += static_cast<double>(s) * s;
    peak = std::max(peak, std::fabs(s));
  }
  const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  return {dB(rms), dB(peak)};
}

}  // namespace tolly
