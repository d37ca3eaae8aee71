/*
 * Tests LogindSleepInhibitor against a fake login manager that logs each inhibit request and
 * release as a line. begin takes an idle:sleep block lock carrying the app name and the reason,
 * and destroying the hold releases it. Without the service, or without a bus at all, begin returns
 * no hold.
 */
#include "server/platform/LogindSleepInhibitor.h"
#include "support/FakeLoginManager.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using test::FakeLoginManager;

TEST(LogindSleepInhibitorTest, TakesIdleSleepLockAndReleasesItWithTheHold) {
  if (auto why = FakeLoginManager::unavailableReason()) GTEST_SKIP() << *why;
  FakeLoginManager logind;
  LogindSleepInhibitor inhibitor(logind.address());
  auto hold = inhibitor.begin("Tolly Mac is watching cameras");
  ASSERT_TRUE(hold);
  EXPECT_EQ(logind.readLine(), "TAKE idle:sleep|Tolly Mac|Tolly Mac is watching cameras|block");
  hold.reset();
  EXPECT_EQ(logind.readLine(), "RELEASE idle:sleep");
}

TEST(LogindSleepInhibitorTest, NoLoginManagerMeansNoHoldAndNoCrash) {
  if (auto why = FakeLoginManager::unavailableReason()) GTEST_SKIP() << *why;
  FakeLoginManager busOnly(/*withService=*/false);
  LogindSleepInhibitor inhibitor(busOnly.address());
  EXPECT_FALSE(inhibitor.begin("Tolly Mac is watching cameras"));
  // Repeated failure still returns no hold, without throwing.
  EXPECT_FALSE(inhibitor.begin("Tolly Mac is watching cameras"));  // Logged once only.
  LogindSleepInhibitor nowhere(std::string("unix:path=/nonexistent/bus"));
  EXPECT_FALSE(nowhere.begin("x"));
}

}  // namespace
}  // namespace tolly
