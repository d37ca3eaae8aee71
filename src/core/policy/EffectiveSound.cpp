#include "core/policy/EffectiveSound.h"

namespace tolly {

const char* EffectiveSound::label() const {
  switch (kind) {
    case Kind::playing: return "Playing";
    case Kind::off: return "Sound off";
    case Kind::quiet: return "Smart: quiet";
    case Kind::smartUnavailable: return "Smart unavailable";
  }
  // Reached only for a Kind outside the four cases, which falls back to the playing label.
  return "Playing";
}

}  // namespace tolly
