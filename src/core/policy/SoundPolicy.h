#pragma once

#include "core/policy/EffectiveSound.h"
#include "core/policy/SpeakerInputs.h"

namespace tolly {

// Whether a listening device should play a camera's sound. Pure; the hub
// itself never plays sound, this is for a component that does.
namespace SoundPolicy {

struct Decision {
  bool speakerOpen = false;
  EffectiveSound shown;
  bool viaMac = false;  // The decision rested on the hub's detection.

  friend bool operator==(const Decision&, const Decision&) = default;
};

Decision decide(const SpeakerInputs& in);

}  // namespace SoundPolicy
}  // namespace tolly
