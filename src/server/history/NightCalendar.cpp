#include "server/history/NightCalendar.h"

#include <chrono>
#include <ctime>

namespace tolly {
namespace {

std::tm localOf(WallTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// The wall time of `hour`:00 local on the day `day` (a local date, whose
// day of month may run past the month: mktime carries it over).
WallTime at(std::tm day, int dayOffset, int hour) {
  std::tm tm{};
  tm.tm_year = day.tm_year;
  tm.tm_mon = day.tm_mon;
  tm.tm_mday = day.tm_mday + dayOffset;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;  // Whatever is in force at that local time.
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

Night nightOf(const std::tm& day) {
  Night night;
  night.start = at(day, 0, NightCalendar::kEveningHour);
  night.end = at(day, 1, NightCalendar::kMorningHour);
  const std::tm evening = localOf(night.start);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &evening);
  night.date = date;
  return night;
}

}  // namespace

Night NightCalendar::startingOn(WallTime day) { return nightOf(localOf(day)); }

std::vector<Night> NightCalendar::between(WallTime from, WallTime to) {
  std::vector<Night> nights;
  // The night of the day before `from` may still be going on at `from`.
  std::tm day = localOf(from);
  day.tm_mday -= 1;
  for (int i = 0; i < 400; ++i, ++day.tm_mday) {
    Night night = nightOf(day);
    if (night.start >= to) break;
    if (night.end > from) nights.push_back(std::move(night));
    // Keep the day a real date so the next step counts from it.
    std::tm noon = localOf(at(day, 0, 12));
    day = noon;
  }
  return nights;
}

Night NightCalendar::lastNight(WallTime now) { return nightOf(localOf(at(localOf(now), -1, 12))); }

std::string NightCalendar::localText(WallTime time) {
  const std::tm tm = localOf(time);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace tolly
