/*
 * Parses the since parameter, trying an ISO 8601 date first and then plain unix seconds, and holds
 * either between the epoch and the end of year 9999.
 */
#include "server/api/SinceParameter.h"

#include "core/model/IsoDate.h"

#include <charconv>
#include <cmath>

namespace tolly {
namespace {

constexpr double kLatestSeconds = 253402300799.0;  // 9999-12-31T23:59:59Z.

}  // namespace

std::optional<WallTime> parseSince(std::string_view text) {
  if (auto date = parseIsoDate(text)) {
    // A date before 1970 gives negative seconds and is refused.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch());
    if (seconds.count() < 0 || seconds.count() > kLatestSeconds) return std::nullopt;
    return date;
  }
  double seconds = 0;
  const char* end = text.data() + text.size();
  // Digits and a point only: from_chars alone would take "inf", "nan",
  // signs and exponents.
  for (char c : text) {
    // "1700000000.5" passes; "-1", "1e9" and "inf" are refused here. "1.2.3" passes this loop, but
    // from_chars stops at the second point, so the end check below refuses it; empty text fails
    // from_chars.
    if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
  }
  const auto result = std::from_chars(text.data(), end, seconds);
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kLatestSeconds) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::duration<double>(seconds)));
}

}  // namespace tolly
