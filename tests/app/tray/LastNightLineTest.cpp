/*
 * Checks lastNightLine, which turns an optional night summary and an optional problem text into
 * the tray's one-line account of last night. A table of cases runs in turn, each labelled by name,
 * so a failure names its case.
 */
#include "app/tray/LastNightLine.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using namespace std::chrono_literals;

TEST(LastNightLineTest, SaysHowLastNightWent) {
  // Builds a present summary from a cry count, the total time spent crying and the longest quiet
  // stretch, wrapped as the optional that lastNightLine takes.
  const auto night = [](int cries, std::chrono::seconds crying, std::chrono::seconds quiet) {
    NightSummary s;
    s.cryEpisodes = cries;
    s.crying = crying;
    s.longestQuiet = quiet;
    return std::optional<NightSummary>(s);
  };
  const struct {
    const char* name;
    std::optional<NightSummary> night;
    std::optional<std::string> problem;
    const char* line;
  } kLines[] = {
      {"three cries", night(3, 14min, 5h + 10min), std::nullopt,
       "Last night: 3 cries, 14 min in all; longest quiet stretch 5 h 10 min"},
      {"one cry, rounded to the minute", night(1, 89s, 15h), std::nullopt,
       "Last night: 1 cry, 1 min in all; longest quiet stretch 15 h"},
      {"a quiet night", night(0, 0s, 15h), std::nullopt, "Last night: no crying; longest quiet stretch 15 h"},
      {"history off", std::nullopt, "History is off: cannot write history.sqlite3: Read-only file system",
       "History is off: cannot write history.sqlite3: Read-only file system"},
      {"not read yet", std::nullopt, std::nullopt, ""},
  };
  // The last two cases cover the other inputs: with no summary the problem text is the whole line,
  // and with neither input the line is empty. The second case shows 89 s of crying as "1 min" and
  // 15 h of quiet as "15 h" with no minutes part.
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastNightLine(c.night, c.problem), c.line);
  }
}

}  // namespace
}  // namespace tolly
