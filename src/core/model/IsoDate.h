#pragma once

#include "core/model/WallClock.h"

#include <optional>
#include <string>
#include <string_view>

namespace tolly {

// ISO 8601 in UTC with whole seconds: "2026-12-12T17:36:44Z".
std::string isoDate(WallTime time);

// Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z" or a
// "+HH:MM"/"-HH:MM" offset. Absent when malformed.
std::optional<WallTime> parseIsoDate(std::string_view text);

}  // namespace tolly
