#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tolly {

// Selects one of three tuned parameter sets of the episode tracker. The hub
// always uses `normal`.
enum class Sensitivity { low, normal, high };

inline constexpr std::array<Sensitivity, 3> allSensitivities{Sensitivity::low, Sensitivity::normal,
                                                             Sensitivity::high};

// "low", "normal", "high".
std::string_view rawValue(Sensitivity sensitivity);
// Exact, lower-case raw values only; anything else is nullopt.
std::optional<Sensitivity> sensitivityFromRaw(std::string_view raw);

}  // namespace tolly
