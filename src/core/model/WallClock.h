#pragma once

#include <chrono>
#include <functional>

namespace tolly {

using WallTime = std::chrono::system_clock::time_point;

// The calendar clock, used only at the edges (stored records, API dates).
using WallClock = std::function<WallTime()>;

inline WallTime systemWallNow() { return std::chrono::system_clock::now(); }

}  // namespace tolly
