#include "server/platform/LogindSleepInhibitor.h"
#include "support/PrivateBus.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

TEST(LogindSleepInhibitorTest, TakesIdleSleepLockAndReleasesItWithTheHold) {
  if (!test::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  auto& logind = bus.startService(
      {"/usr/bin/python3", TOLLY_SOURCE_DIR "/tools/fake-logind/fake_logind.py", "--address",
       bus.address()},
      "READY");
  LogindSleepInhibitor inhibitor(bus.address());
  auto hold = inhibitor.begin("Tolly Mac is watching cameras");
  ASSERT_TRUE(hold);
  EXPECT_EQ(logind.readLine(), "TAKE idle:sleep|Tolly Mac|Tolly Mac is watching cameras|block");
  hold.reset();
  EXPECT_EQ(logind.readLine(), "RELEASE idle:sleep");
}

TEST(LogindSleepInhibitorTest, NoLoginManagerMeansNoHoldAndNoCrash) {
  if (!test::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  LogindSleepInhibitor inhibitor(bus.address());
  EXPECT_FALSE(inhibitor.begin("Tolly Mac is watching cameras"));
  EXPECT_FALSE(inhibitor.begin("Tolly Mac is watching cameras"));  // Logged once only.
  LogindSleepInhibitor nowhere(std::string("unix:path=/nonexistent/bus"));
  EXPECT_FALSE(nowhere.begin("x"));
}

}  // namespace
}  // namespace tolly
