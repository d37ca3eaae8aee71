#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolly {

// One classifier result: how confident the classifier is that a stretch of
// audio holds a crying baby or a voice, and which stretch (in the classifier's
// own 16 kHz frame count, which starts at 0 when the classifier is built).
struct ClassificationWindow {
  float cryConfidence = 0;      // 0 when the classifier has no cry label in this result.
  float voiceConfidence = 0;    // Highest of the voice labels, never below 0.
  std::int64_t startFrame = 0;  // First frame of the window.
  std::int64_t endFrame = 0;    // Frame just after the window.
  std::vector<std::string> top; // Highest-ranked label names, at most three, best first.

  friend bool operator==(const ClassificationWindow&, const ClassificationWindow&) = default;
};

}  // namespace tolly
