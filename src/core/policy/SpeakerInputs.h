#pragma once

#include "core/audio/AudioHealth.h"
#include "core/detection/DetectorHealth.h"
#include "core/policy/RemoteDetection.h"
#include "core/policy/SoundMode.h"

#include <optional>

namespace tolly {

// Everything SoundPolicy::decide looks at.
struct SpeakerInputs {
  SoundMode mode = SoundMode::smart;
  bool crying = false;             // The local detector has an episode open.
  DetectorHealth detector;         // The local detector's health.
  AudioHealth audio;               // The local stream's sound; not consulted by decide.
  bool background = false;         // The listening application is in the background.
  std::optional<RemoteDetection> remote;
  bool openForTalking = false;     // Voice episodes open the speaker too.

  friend bool operator==(const SpeakerInputs&, const SpeakerInputs&) = default;
};

}  // namespace tolly
