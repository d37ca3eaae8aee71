/*
 * Tests WatcherSnapshot's summary text, health check and retry countdown, and WatcherState's
 * codes, liveness and equality. Every time-dependent call is made at the fixed clock reading kNow.
 * Snapshots are built by nursery(), which places the retry time and the last classification
 * relative to kNow.
 */
#include "server/watch/WatcherSnapshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolly {
namespace {

// Times in the cases are offsets from this reading, so each expected result follows from fixed
// numbers.
constexpr double kNow = 5000;

// classifiedAgo seconds before kNow becomes lastClassificationAt. Leaving it out leaves the field
// unset, which is the "never classified" case.
WatcherSnapshot nursery(WatcherState state, AudioHealth::Kind audio = AudioHealth::Kind::ok,
                        std::optional<double> classifiedAgo = std::nullopt) {
  WatcherSnapshot s;
  s.name = "Nursery";
  s.state = std::move(state);
  s.audio = AudioHealth{audio, {}};
  if (classifiedAgo) s.lastClassificationAt = kNow - *classifiedAgo;
  return s;
}

TEST(WatcherSnapshotTest, SummaryTextPerState) {
  using A = AudioHealth::Kind;
  // A retry due at kNow + 4.1 reads "5 s", and an overdue retry reads "0 s". At 31 s without a
  // classification, noTrack says "no audio track", while silent gives the same text as never
  // classified. At 30 s, silent still reads "no sound yet".
  const struct {
    const char* name;
    WatcherSnapshot snapshot;
    std::string want;
  } cases[] = {
      {"retrying rounds up", nursery(WatcherState::retrying("Timed out", kNow + 4.1)),
       "Nursery: retrying, Timed out, next try in 5 s"},
      {"retrying overdue", nursery(WatcherState::retrying("Timed out", kNow - 3)),
       "Nursery: retrying, Timed out, next try in 0 s"},
      {"stalled", nursery(WatcherState::classifierStalled("no results for 20 s")),
       "Nursery: cry detection stalled, no results for 20 s"},
      {"connecting", nursery(WatcherState::connecting()), "Nursery: connecting"},
      {"needs login", nursery(WatcherState::needsLogin()), "Nursery: needs login"},
      {"listening, silent", nursery(WatcherState::watching(), A::silent, 30), "Nursery: watching, no sound yet"},
      {"listening", nursery(WatcherState::watching(), A::ok, 10), "Nursery: watching"},
      {"stale, no track", nursery(WatcherState::watching(), A::noTrack, 31), "Nursery: no audio track"},
      {"never classified", nursery(WatcherState::watching(), A::ok), "Nursery: watching, no cry detection yet"},
      {"stale, silent", nursery(WatcherState::watching(), A::silent, 31),
       "Nursery: watching, no cry detection yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.snapshot.summary(kNow), c.want);
  }
}

// The 30 s limit is inclusive: exactly 30 s is healthy and 30.0001 s is not. A fresh
// classification does not make a stalled or connecting watcher healthy.
TEST(WatcherSnapshotTest, HealthyOnlyWhileWatchingWithFreshClassification) {
  const struct {
    const char* name;
    WatcherSnapshot snapshot;
    bool want;
  } cases[] = {
      {"exactly 30 s old", nursery(WatcherState::watching(), AudioHealth::Kind::ok, 30), true},
      {"just past 30 s", nursery(WatcherState::watching(), AudioHealth::Kind::ok, 30.0001), false},
      {"never classified", nursery(WatcherState::watching()), false},
      {"stalled but fresh", nursery(WatcherState::classifierStalled("x"), AudioHealth::Kind::ok, 1), false},
      {"connecting but fresh", nursery(WatcherState::connecting(), AudioHealth::Kind::ok, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.snapshot.isHealthy(kNow, 30), c.want);
  }
}

TEST(WatcherSnapshotTest, RetryInSecondsRoundsUpNeverNegativeAndOnlyWhileRetrying) {
  EXPECT_EQ(nursery(WatcherState::retrying("x", kNow + 4.1)).retryInSeconds(kNow), 5);
  EXPECT_EQ(nursery(WatcherState::retrying("x", kNow - 0.5)).retryInSeconds(kNow), 0);
  EXPECT_EQ(nursery(WatcherState::watching()).retryInSeconds(kNow), std::nullopt);
  // A delay added to an uneven clock reading is still that many seconds.
  const double uneven = 12345.678;
  // In doubles, (uneven + 2) - uneven can differ from 2 by a rounding error. A plain ceiling of a
  // value just above 2 would give 3, so this expects that error not to round up.
  EXPECT_EQ(nursery(WatcherState::retrying("x", uneven + 2)).retryInSeconds(uneven), 2);
}

TEST(WatcherSnapshotTest, StateCodesLivenessAndEquality) {
  const struct {
    WatcherState state;
    const char* code;
    bool live;
  } cases[] = {
      {WatcherState::retrying("x", 1), "retrying", false},
      {WatcherState::classifierStalled("x"), "classifierStalled", true},
      {WatcherState::connecting(), "connecting", false},
      {WatcherState::watching(), "watching", true},
      {WatcherState::needsLogin(), "needsLogin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.state.code(), c.code);
    EXPECT_EQ(c.state.isLive(), c.live);
  }
  // Equality compares the payload as well as the code: a different retry time or stall reason
  // makes the states unequal.
  EXPECT_NE(WatcherState::retrying("Timed out", 10), WatcherState::retrying("Timed out", 12));
  EXPECT_NE(WatcherState::classifierStalled("a"), WatcherState::classifierStalled("b"));
}

}  // namespace
}  // namespace tolly
