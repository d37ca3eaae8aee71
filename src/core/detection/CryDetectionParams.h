#pragma once

#include "core/detection/Sensitivity.h"

namespace tolly {

// Every threshold and time constant of the episode tracker. Times in seconds,
// confidences 0...1, levels in dBFS.
struct CryDetectionParams {
  float qualifyConfidence;       // A cry window at or above this qualifies.
  float highConfidence;          // One corroborated window at or above this opens at once.
  double sustainWindow;          // Latest confirmation after a pending window.
  double minSustainGap;          // Earliest confirmation after a pending window.
  double hold;                   // Episode stays open this long after its last qualifying window.
  double capFactor;              // Loud sound extends to at most hold * capFactor after it.
  double corroborationWindow;    // How far back levels corroborate a window.
  float floorMarginDB;           // Loud = this far above the noise floor...
  float loudRoomDB;              // ...or at least this level.
  float silenceFloorDB;          // A high-confidence window needs at least this level.
  float floorRiseDBPerSecond;    // The noise floor follows loud spells slowly...
  float floorFallDBPerSecond;    // ...and quiet ones quickly.
  float dropoutDB;               // Levels below this never move the floor.
  float voiceQualifyConfidence = 0.5f;
  bool voiceEnabled = true;      // Voice windows may open episodes ("open for talking").

  static CryDetectionParams forSensitivity(Sensitivity sensitivity);

  friend bool operator==(const CryDetectionParams&, const CryDetectionParams&) = default;
};

}  // namespace tolly
