#pragma once

#include <cstddef>
#include <span>

namespace tolly {

// Loudness in decibels relative to full scale, for meters. Never below
// floorDB; empty input reads as floorDB.
struct LevelMeter {
  static constexpr float floorDB = -120;

  struct Levels {
    float rmsDB = floorDB;
    float peakDB = floorDB;
  };

  // 20·log10(a) above 1e-6, else floorDB.
  static float dB(float amplitude);
  static float rmsDB(std::span<const float> samples);
  static float peakDB(std::span<const float> samples);
  static Levels levels(std::span<const float> samples);
};

}  // namespace tolly
