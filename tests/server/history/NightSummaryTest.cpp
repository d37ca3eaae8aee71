/*
 * Tests NightCalendar and NightSummary::of. NightCalendar divides time into nights from 18:00 to
 * 09:00 local time, each named by the date of its evening. NightSummary::of totals one night's
 * cries from episodes and outages up to a given now. Each case sets its zone through LocalZone,
 * and local() reads "YYYY-MM-DD HH:MM" in that zone, so both inputs and expectations follow the
 * zone's clock changes. The tables pin summer-time shifts, nights split by midnight or the new
 * year, ranges of many nights, and how cries, outages and open episodes enter a summary.
 */
#include "server/history/NightSummary.h"

#include "core/model/IsoDate.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tolly {
namespace {

using namespace std::chrono_literals;

const UUID kNursery = *UUID::parse("00000001-0000-4000-8000-000000000000");
const UUID kHall = *UUID::parse("00000002-0000-4000-8000-000000000000");

// The zone the C library reads for the test's scope.
class LocalZone {
public:
  // tzset follows setting TZ so that mktime and the calendar's local conversions use the new zone
  // at once.
  explicit LocalZone(const std::string& zone) {
    env_.set("TZ", zone);
    ::tzset();
  }
  ~LocalZone() { ::tzset(); }  // After env_ has put TZ back.

private:
  test::ScopedEnvironment env_;
};

WallTime utc(const char* iso) { return *parseIsoDate(iso); }

// "2026-12-12 20:05" in the zone in force.
WallTime local(const char* text) {
  std::tm tm{};
  // sscanf fills tm with calendar numbers. tm_year is then made years since 1900 and tm_mon
  // zero-based, as mktime expects. A tm_isdst of -1 lets mktime decide whether summer time is in
  // force, so winter and summer dates both convert.
  std::sscanf(text, "%d-%d-%d %d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Each row gives a moment inside the night and the expected start and end in UTC. Berlin's winter
// offset is one hour, so 18:00 local is 17:00Z. The night into summer time lasts 14 hours (17:00Z
// to 07:00Z) and the night out of it lasts 16 (16:00Z to 08:00Z). A moment after local midnight,
// like 03:30Z in Berlin, belongs to the previous evening's date.
TEST(NightCalendarTest, NightsRunFromSixInTheEveningToNineInTheMorningLocalTime) {
  const struct {
    const char* name;
    const char* zone;
    const char* at;  // UTC: any moment of the night.
    const char* date;
    const char* start;
    const char* end;
  } kNights[] = {
      {"winter, before midnight", "Europe/Berlin", "2026-12-12T22:00:00Z", "2026-12-12", "2026-12-12T17:00:00Z",
       "2026-12-13T08:00:00Z"},
      {"winter, after midnight", "Europe/Berlin", "2026-12-13T03:30:00Z", "2026-12-12", "2026-12-12T17:00:00Z",
       "2026-12-13T08:00:00Z"},
      {"into summer time: 14 h", "Europe/Berlin", "2026-03-29T02:00:00Z", "2026-03-28", "2026-03-28T17:00:00Z",
       "2026-03-29T07:00:00Z"},
      {"out of summer time: 16 h", "Europe/Berlin", "2026-10-25T01:30:00Z", "2026-10-24", "2026-10-24T16:00:00Z",
       "2026-10-25T08:00:00Z"},
      {"into summer time, America", "America/New_York", "2026-03-08T08:00:00Z", "2026-03-07",
       "2026-03-07T23:00:00Z", "2026-03-08T13:00:00Z"},
      {"into summer time, south", "Australia/Sydney", "2026-10-03T15:00:00Z", "2026-10-03", "2026-10-03T08:00:00Z",
       "2026-10-03T22:00:00Z"},
      {"across the new year", "UTC", "2027-01-01T00:30:00Z", "2026-12-31", "2026-12-31T18:00:00Z",
       "2027-01-01T09:00:00Z"},
  };
  for (const auto& c : kNights) {
    SCOPED_TRACE(c.name);
    LocalZone zone(c.zone);
    // A one-second range touches only the night that contains the moment.
    const auto nights = NightCalendar::between(utc(c.at), utc(c.at) + 1s);
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].date, c.date);
    EXPECT_EQ(isoDate(nights[0].start), c.start);
    EXPECT_EQ(isoDate(nights[0].end), c.end);
  }
}

TEST(NightCalendarTest, ARangeHasEveryNightItTouchesAndDaytimeHasNone) {
  LocalZone zone("Europe/Berlin");
  // Two weeks back from a morning: 14 nights, the last one under way.
  const auto nights = NightCalendar::between(local("2026-12-01 12:00"), local("2026-12-15 07:00"));
  // Noon on 1 December to 07:00 on 15 December covers the nights of the 1st through the 14th, the
  // last one under way at 07:00. The range from 10:00 to 17:00 lies wholly in daytime.
  ASSERT_EQ(nights.size(), 14u);
  EXPECT_EQ(nights.front().date, "2026-12-01");
  EXPECT_EQ(nights.back().date, "2026-12-14");
  EXPECT_TRUE(NightCalendar::between(local("2026-12-12 10:00"), local("2026-12-12 17:00")).empty());
  // "Last night" is the one that ends today: under way at 5 am, over at 8 pm.
  EXPECT_EQ(NightCalendar::lastNight(local("2026-12-13 05:00")).date, "2026-12-12");
  EXPECT_EQ(NightCalendar::lastNight(local("2026-12-13 20:00")).date, "2026-12-12");
}

// Leaves the camera name unset, and leaves endedAt unset when to is empty, so the episode is open.
HistoryEpisode cry(const char* from, std::optional<const char*> to, UUID camera = kNursery,
                   HistoryEpisode::Kind kind = HistoryEpisode::Kind::cry) {
  HistoryEpisode e;
  e.id = UUID::random();
  e.cameraID = camera;
  e.kind = kind;
  e.startedAt = local(from);
  if (to) e.endedAt = local(*to);
  return e;
}

HistoryOutage outage(const char* from, const char* to) {
  return HistoryOutage{kNursery, "Nursery", local(from), local(to), std::nullopt};
}

// The night lasts 15 hours. In "three cries", crying is 5 + 4 + 5 = 14 min and the longest gap is
// 23:34 to 06:10, 6h36. At the edges only 18:00 to 18:05 and 08:58 to 09:00 count, 7 min in all.
// firstCry still keeps the unclipped 17:50, quiet runs from 18:05 to 08:58 (14h53), and the 15:00
// cry falls outside. Overlapping cries on two cameras count as two, but the crying time is their
// union, 22:00 to 22:20.
TEST(NightSummaryTest, SumsTheNightsCries) {
  LocalZone zone("Europe/Berlin");
  const Night night = NightCalendar::startingOn(local("2026-12-12 12:00"));  // 18:00 to 09:00.
  const WallTime morning = local("2026-12-13 12:00");
  const struct {
    const char* name;
    std::vector<HistoryEpisode> episodes;
    std::vector<HistoryOutage> outages;
    WallTime now;
    int count;
    std::chrono::seconds crying;
    std::chrono::seconds quiet;
    std::optional<WallTime> first;
    std::optional<WallTime> last;
  } kCases[] = {
      {"a quiet night", {}, {}, morning, 0, 0s, 15h, std::nullopt, std::nullopt},
      {"three cries",
       {cry("2026-12-12 20:00", "2026-12-12 20:05"), cry("2026-12-12 23:30", "2026-12-12 23:34"),
        cry("2026-12-13 06:10", "2026-12-13 06:15")},
       {}, morning, 3, 14min, 6h + 36min, local("2026-12-12 20:00"), local("2026-12-13 06:10")},
      {"cries across the night's edges count only inside it",
       {cry("2026-12-12 17:50", "2026-12-12 18:05"), cry("2026-12-13 08:58", "2026-12-13 09:20"),
        cry("2026-12-12 15:00", "2026-12-12 15:10")},
       {}, morning, 2, 7min, 14h + 53min, local("2026-12-12 17:50"), local("2026-12-13 08:58")},
      {"two cameras crying at once is one stretch of crying",
       {cry("2026-12-12 22:00", "2026-12-12 22:10"), cry("2026-12-12 22:05", "2026-12-12 22:20", kHall)},
       {}, morning, 2, 20min, 10h + 40min, local("2026-12-12 22:00"), local("2026-12-12 22:05")},
      {"talking is not crying",
       {cry("2026-12-12 22:00", "2026-12-12 22:30", kNursery, HistoryEpisode::Kind::voice)},
       {}, morning, 0, 0s, 15h, std::nullopt, std::nullopt},
      {"an outage is not quiet", {}, {outage("2026-12-13 00:00", "2026-12-13 01:00")}, morning, 0, 0s, 8h,
       std::nullopt, std::nullopt},
      {"a night under way counts to now, an open cry too", {cry("2026-12-12 23:50", std::nullopt)}, {},
       local("2026-12-13 00:10"), 1, 20min, 5h + 50min, local("2026-12-12 23:50"), local("2026-12-12 23:50")},
      {"a cry of no length is still a cry", {cry("2026-12-12 21:00", "2026-12-12 21:00")}, {}, morning, 1, 0s, 15h,
       local("2026-12-12 21:00"), local("2026-12-12 21:00")},
  };
  // The outage from 00:00 to 01:00 splits quiet into 6h and 8h, so 8h is the longest. At now =
  // 00:10 an open cry from 23:50 counts 20 min and ends the quiet at 5h50. A zero-length cry is
  // counted but leaves the quiet whole at 15h.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const NightSummary s = NightSummary::of(night, c.episodes, c.outages, c.now);
    EXPECT_EQ(s.night, night);
    EXPECT_EQ(s.cryEpisodes, c.count);
    EXPECT_EQ(s.crying, c.crying);
    EXPECT_EQ(s.longestQuiet, c.quiet);
    EXPECT_EQ(s.firstCry, c.first);
    EXPECT_EQ(s.lastCry, c.last);
  }
}

// startingOn a Berlin day gives the night of that evening: 14 hours into summer time, 16 out of
// it, and 15 in June. later is after all three, so each night is over and its whole length is
// quiet.
TEST(NightSummaryTest, AQuietNightIsAsLongAsTheClocksMakeIt) {
  LocalZone zone("Europe/Berlin");
  const WallTime later = local("2026-11-01 12:00");
  const struct {
    const char* day;
    std::chrono::seconds quiet;
  } kNights[] = {{"2026-03-28 12:00", 14h}, {"2026-10-24 12:00", 16h}, {"2026-06-01 12:00", 15h}};
  for (const auto& c : kNights) {
    SCOPED_TRACE(c.day);
    const Night night = NightCalendar::startingOn(local(c.day));
    EXPECT_EQ(NightSummary::of(night, {}, {}, later).longestQuiet, c.quiet);
  }
}

}  // namespace
}  // namespace tolly
