/*
 * Tests eventually(): it sees a flag that another thread sets, and a condition that never holds
 * fails after 30 ms with a message naming what was awaited and the bound in seconds.
 */
#include "support/Eventually.h"

#include <gmock/gmock.h>

#include <atomic>

namespace tolly::test {
namespace {

using namespace std::chrono_literals;

TEST(EventuallyTest, WaitsForAnotherThreadAndNamesWhatNeverHappened) {
  std::atomic<bool> set = false;
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(eventually([&] { return set.load(); }, 10s, "the flag"));
  setter.join();

  const auto missed = eventually([] { return false; }, 30ms, "the relay to listen", 5ms);
  EXPECT_FALSE(missed);
  EXPECT_THAT(missed.message(), ::testing::StrEq("gave up after 0.03 s waiting for the relay to listen"));
}

}  // namespace
}  // namespace tolly::test
