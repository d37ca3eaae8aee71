/*
 * Checks how ClassifierWatchdog turns audio timestamps, results, errors and unavailability reports
 * into actions and health. Ten seconds of flowing audio without a result calls for a rebuild, and
 * ten more report a stall. After a stall, or after a report of unavailability, a retry is due 20 s
 * later. A result after trouble yields recovered once.
 */
#include "core/detection/ClassifierWatchdog.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using Action = ClassifierWatchdog::Action;

// Feeds audio every 0.1 s over [from, to].
void feed(ClassifierWatchdog& w, double from, double to) {
  // The small tolerance lets the last step at `to` be fed even though adding 0.1 repeatedly
  // accumulates rounding error.
  for (double t = from; t <= to + 1e-9; t += 0.1) w.notePCM(t);
}

TEST(ClassifierWatchdogTest, SilenceRebuildsThenStallsThenRetries) {
  ClassifierWatchdog w;
  const auto stalled = Action::stalled(ClassifierWatchdog::noResultsReason);
  const struct {
    double t;
    Action want;
    DetectorHealth health;
  } steps[] = {
      {9.9, Action::none(), DetectorHealth::starting()},
      {10, Action::rebuild(), DetectorHealth::restarting()},
      {19.9, Action::none(), DetectorHealth::restarting()},
      {20, stalled, DetectorHealth::stalled("No results from sound analysis")},
      {20.5, Action::none(), DetectorHealth::stalled("No results from sound analysis")},
      {40, Action::rebuild(), DetectorHealth::stalled("No results from sound analysis")},
  };
  double fed = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t);
    feed(w, fed, s.t);
    // The next feed starts one step after this one's last time, so no timestamp is fed twice.
    fed = s.t + 0.1;
    EXPECT_EQ(w.evaluate(s.t), s.want);
    EXPECT_EQ(w.health(), s.health);
  }
  // Rebuilds happened at 10 s and at 40 s.
  EXPECT_EQ(w.rebuilds(), 2);
  EXPECT_EQ(w.noteResult(41), Action::recovered());
  // Only the first result after trouble reports recovered.
  EXPECT_EQ(w.noteResult(42), Action::none());
  EXPECT_EQ(w.health(), DetectorHealth::ok());
}

TEST(ClassifierWatchdogTest, OnlyFlowingAudioCounts) {
  ClassifierWatchdog w;
  feed(w, 0, 3);
  // Only 3 s of audio flowed before the gap, so the gap does not count toward the 10 s.
  EXPECT_EQ(w.evaluate(12), Action::none());  // Audio stopped at 3 s.
  feed(w, 30, 39.9);                          // Resumed: a fresh 10 s.
  EXPECT_EQ(w.evaluate(39.9), Action::none());
  // The rebuild is due 10 s after the audio resumed at 30 s.
  EXPECT_EQ(w.evaluate(40), Action::rebuild());
}

TEST(ClassifierWatchdogTest, PersistentErrorsRebuildAfterGrace) {
  ClassifierWatchdog w;
  feed(w, 0, 0.5);
  EXPECT_EQ(w.noteResult(0.5), Action::recovered());
  w.noteError(1);
  w.noteError(2);  // The grace counts from the first error.
  feed(w, 0.6, 4);
  EXPECT_TRUE(w.isErroring());
  EXPECT_EQ(w.evaluate(3.9), Action::none());
  // The first error was at 1 s, so the 3 s of grace run out at 4 s.
  EXPECT_EQ(w.evaluate(4), Action::rebuild());
  EXPECT_EQ(w.health(), DetectorHealth::restarting());
}

TEST(ClassifierWatchdogTest, UnavailableReportsEachNewReasonOnce) {
  ClassifierWatchdog w;
  EXPECT_EQ(w.noteUnavailable("no model", 0), Action::stalled("no model"));
  EXPECT_EQ(w.noteUnavailable("no model", 10), Action::none());
  EXPECT_EQ(w.noteUnavailable("bad model", 20), Action::stalled("bad model"));
  // Retries every stallAfter after the last failure; a result ends the stall.
  EXPECT_EQ(w.evaluate(39.9), Action::none());
  EXPECT_EQ(w.evaluate(40), Action::rebuild());
  EXPECT_EQ(w.noteResult(41), Action::recovered());

  w.reset();
  EXPECT_EQ(w.health(), DetectorHealth::starting());
  // reset() returns health to starting, and with no audio fed since then, nothing is due.
  EXPECT_EQ(w.evaluate(100), Action::none());  // No audio since the reset.
}

}  // namespace
}  // namespace tolly
