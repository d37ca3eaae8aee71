#pragma once

#include "server/history/NightSummary.h"

#include <optional>
#include <string>

namespace tolly {

// The panel's line under the glance: how last night went ("Last night: 3
// cries, 14 min in all; longest quiet stretch 5 h 10 min"), or why the
// history cannot say.
std::string lastNightLine(const std::optional<NightSummary>& night, const std::optional<std::string>& problem);

// "14 min", "5 h", "5 h 10 min": whole minutes, as the web app says them.
std::string spanText(std::chrono::seconds span);

}  // namespace tolly
