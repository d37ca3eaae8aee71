#pragma once

#include "core/model/WallClock.h"

#include <string>
#include <vector>

namespace tolly {

// One night: from 18:00 local time on `date` to 09:00 local time the next
// day. Across a change to or from summer time it is an hour shorter or
// longer. Plain value.
struct Night {
  std::string date;  // The evening's local date, "2026-12-12".
  WallTime start;
  WallTime end;

  friend bool operator==(const Night&, const Night&) = default;
};

// The nights in this computer's local time (TZ, else /etc/localtime, as
// the C library reads them). Stateless; any thread.
class NightCalendar {
public:
  static constexpr int kEveningHour = 18;
  static constexpr int kMorningHour = 9;

  // The night that begins on the evening of the local date of `day`.
  static Night startingOn(WallTime day);
  // The nights that overlap [from, to), oldest first.
  static std::vector<Night> between(WallTime from, WallTime to);
  // The night that ends on the local date of `now`: the one under way in
  // the small hours, the one that ended this morning later in the day.
  static Night lastNight(WallTime now);
  // "2026-12-12 23:14:05" in local time, for people reading a spreadsheet.
  static std::string localText(WallTime time);
};

}  // namespace tolly
