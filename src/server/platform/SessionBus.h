#pragma once

#include <optional>
#include <string>

namespace tolly {

// Why desktop notifications cannot reach a session bus from this process
// ("no desktop session (no session bus)"), or nothing when one is there:
// the variable libnotify reads, else the user's runtime folder's socket.
std::optional<std::string> sessionBusProblem();

}  // namespace tolly
