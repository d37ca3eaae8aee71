#pragma once

#include "core/model/WallClock.h"

#include <optional>
#include <string_view>

namespace tolly {

// The `since` of GET /v1/events: an ISO 8601 date, or unix seconds (whole or
// with a fraction). Absent when unusable: not a number or a date, not
// finite, or outside years 1970 to 9999, so no later arithmetic can
// overflow.
std::optional<WallTime> parseSince(std::string_view text);

}  // namespace tolly
