#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tolly {

// How a listening device plays a camera's sound: always, only while the child
// cries (or talks), or never.
enum class SoundMode { on, smart, off };

inline constexpr std::array<SoundMode, 3> allSoundModes{SoundMode::on, SoundMode::smart,
                                                        SoundMode::off};

// "on", "smart", "off".
std::string_view rawValue(SoundMode mode);
// Exact, lower-case raw values only: "Smart" is nullopt.
std::optional<SoundMode> soundModeFromRaw(std::string_view raw);
// "On", "Smart", "Off".
std::string_view label(SoundMode mode);

}  // namespace tolly
