/*
 * Formats and parses UTC timestamps as text. isoDate drops any fraction of a second. parseIsoDate
 * checks the fixed-width layout field by field, then the ranges and the calendar date, and folds a
 * fraction and an offset into one UTC time point.
 */
#include "core/model/IsoDate.h"

#include <cstdio>
#include <ctime>

namespace tolly {
namespace {

// Reads exactly `count` decimal digits at `pos` into `out`; false when the text is too short or
// any of them is not a digit.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string isoDate(WallTime time) {
  // floor rather than truncation, so a time before 1970 still rounds towards the earlier second.
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<WallTime> parseIsoDate(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The leading digits check bounds itself, so it can come before the length check; every index up
  // to 18 is safe after it.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // A second of 60 is accepted and carries into the next minute through the arithmetic below.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  double fraction = 0;
  // A "." must be followed by at least one digit; ".5" adds 0.5 seconds.
  if (pos < s.size() && s[pos] == '.') {
    double scale = 0.1;
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offsetMinutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    // "+01:00" gives +60, which is subtracted below: "2026-12-12T17:36:44.5+01:00" becomes
    // 16:36:44.5 UTC.
    offsetMinutes = (s[pos] == '+' ? 1 : -1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, even a space, makes the text malformed.
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Rejects days the month lacks, such as February 30, which the range check above lets through.
  if (!ymd.ok()) return std::nullopt;
  auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) -
           minutes(offsetMinutes);
  return time_point_cast<system_clock::duration>(t) +
         duration_cast<system_clock::duration>(duration<double>(fraction));
}

}  // namespace tolly
