/*
 * Maps each SoundMode to its raw value and its label, and maps raw values back to modes.
 */
#include "core/policy/SoundMode.h"

namespace tolly {

std::string_view rawValue(SoundMode mode) {
  switch (mode) {
    case SoundMode::on: return "on";
    case SoundMode::smart: return "smart";
    case SoundMode::off: return "off";
  }
  return "on";
}

std::optional<SoundMode> soundModeFromRaw(std::string_view raw) {
  for (SoundMode m : allSoundModes) {
    // Exact byte comparison over the three modes, so a different case or added spaces give
    // nullopt.
    if (rawValue(m) == raw) return m;
  }
  return std::nullopt;
}

std::string_view label(SoundMode mode) {
  switch (mode) {
    case SoundMode::on: return "On";
    case SoundMode::smart: return "Smart";
    case SoundMode::off: return "Off";
  }
  return "On";
}

}  // namespace tolly
