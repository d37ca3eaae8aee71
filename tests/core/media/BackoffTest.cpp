#include "core/media/Backoff.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

TEST(BackoffTest, DoublesToTheCapWithJitterOnTop) {
  const Backoff b;
  const struct {
    int failures;
    double unit;
    double want;
  } cases[] = {{0, 1, 0}, {1, 0, 2}, {1, 1, 2.4}, {2, 0, 4}, {3, 0.5, 8.8}, {6, 0, 60},
               {7, 1, 72},  {40, 0, 60}, {1, 7, 2.4}, {1, -3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures, unit " << c.unit);
    EXPECT_DOUBLE_EQ(b.delay(c.failures, c.unit), c.want);
  }
}

// The relay's restart (1...60 s), MQTT's reconnect and the pairing lockout
// (60 s...1 h) read their waits without the random share.
TEST(BackoffTest, BaseDelayDoublesFromItsOwnStartToItsOwnCap) {
  const struct {
    Backoff backoff;
    int failures;
    double want;
  } cases[] = {
      {{.initial = 1, .maximum = 60}, 1, 1},       {{.initial = 1, .maximum = 60}, 6, 32},
      {{.initial = 1, .maximum = 60}, 7, 60},      {{.initial = 60, .maximum = 3600}, 1, 60},
      {{.initial = 60, .maximum = 3600}, 6, 1920}, {{.initial = 60, .maximum = 3600}, 7, 3600},
      {{.initial = 60, .maximum = 3600}, 1'000'000, 3600}, {{.initial = 5, .maximum = 5}, 3, 5},
      {{.initial = 1, .maximum = 60}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.backoff.initial << "..." << c.backoff.maximum << " s, " << c.failures
                                      << " failures");
    EXPECT_DOUBLE_EQ(c.backoff.baseDelay(c.failures), c.want);
  }
}

}  // namespace
}  // namespace tolly
