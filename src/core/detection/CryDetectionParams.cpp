/*
 * Builds the episode tracker's parameters for a sensitivity level from one set of defaults, which
 * the normal level uses unchanged.
 */
#include "core/detection/CryDetectionParams.h"

namespace tolly {

CryDetectionParams CryDetectionParams::forSensitivity(Sensitivity sensitivity) {
  // Higher sensitivity: lower confidence thresholds, a narrower loudness
  // margin and a more lenient confirmation window.
  CryDetectionParams p{
      .qualifyConfidence = 0.60f,
      .highConfidence = 0.85f,
      .sustainWindow = 1.2,
      .minSustainGap = 0.2,
      .hold = 10.0,
      .capFactor = 2.0,
      .corroborationWindow = 1.5,
      .floorMarginDB = 10,
      .loudRoomDB = -40,
      .silenceFloorDB = -70,
      .floorRiseDBPerSecond = 1.0f,
      .floorFallDBPerSecond = 10.0f,
      .dropoutDB = -90,
      .voiceQualifyConfidence = 0.50f,
      .voiceEnabled = true,
  };
  // Only five fields differ between levels: qualifyConfidence, highConfidence, sustainWindow,
  // floorMarginDB and voiceQualifyConfidence. High, for example, lowers qualifyConfidence from
  // 0.60 to 0.50 and the loudness margin from 10 to 8 dB.
  switch (sensitivity) {
    case Sensitivity::low:
      p.qualifyConfidence = 0.70f;
      p.highConfidence = 0.90f;
      p.sustainWindow = 1.0;
      p.floorMarginDB = 12;
      p.voiceQualifyConfidence = 0.60f;
      break;
    case Sensitivity::normal:
      break;
    case Sensitivity::high:
      p.qualifyConfidence = 0.50f;
      p.highConfidence = 0.80f;
      p.sustainWindow = 1.5;
      p.floorMarginDB = 8;
      p.voiceQualifyConfidence = 0.45f;
      break;
  }
  return p;
}

}  // namespace tolly
