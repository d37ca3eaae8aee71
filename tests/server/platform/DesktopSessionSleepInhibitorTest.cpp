/*
 * Tests DesktopSessionSleepInhibitor against a fake desktop session that writes each inhibit
 * request and each release as a line. A hold taken through either the portal or the session
 * manager is released when the hold object is destroyed. Without a session service or a bus, begin
 * returns no hold. CombinedSleepInhibitor still gives a hold when any one of its parts holds.
 */
#include "server/CombinedSleepInhibitor.h"
#include "server/platform/DesktopSessionSleepInhibitor.h"
#include "support/FakeDesktopSession.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using test::FakeDesktopSession;

// Suspend (4) and idle (8), with the hub's reason.
TEST(DesktopSessionSleepInhibitorTest, HoldsTheSessionAwakeThroughThePortalOrTheSessionManager) {
  if (auto why = FakeDesktopSession::unavailableReason()) GTEST_SKIP() << *why;
  for (auto service : {FakeDesktopSession::Service::portal, FakeDesktopSession::Service::sessionManager}) {
    SCOPED_TRACE(service == FakeDesktopSession::Service::portal ? "portal" : "session manager");
    FakeDesktopSession session(service);
    DesktopSessionSleepInhibitor inhibitor(session.address());
    auto hold = inhibitor.begin("Tolly Mac is watching cameras");
    ASSERT_TRUE(hold);
    EXPECT_EQ(session.readLine(), "INHIBIT 12 Tolly Mac is watching cameras");
    // Destroying the hold is what releases it, and the fake reports that release as its next line.
    hold.reset();
    EXPECT_EQ(session.readLine(), "RELEASED");
  }
}

TEST(DesktopSessionSleepInhibitorTest, NoSessionServiceIsNoHoldAndTheLoginLockStillCounts) {
  if (auto why = FakeDesktopSession::unavailableReason()) GTEST_SKIP() << *why;
  FakeDesktopSession busOnly(FakeDesktopSession::Service::none);
  auto session = std::make_shared<DesktopSessionSleepInhibitor>(busOnly.address());
  EXPECT_FALSE(session->begin("x"));
  // A bus address naming no socket also yields no hold rather than throwing.
  EXPECT_FALSE(DesktopSessionSleepInhibitor(std::string("unix:path=/nonexistent/bus")).begin("x"));

  // Counts live holds: each Counted adds one when made and takes it back when destroyed, so the
  // count shows whether the combined hold still owns this part's hold.
  struct Counting final : SleepInhibitor {
    int holds = 0;
    std::unique_ptr<Hold> begin(const std::string&) override {
      struct Counted final : Hold {
        int& n;
        explicit Counted(int& n) : n(n) { ++n; }
        ~Counted() override { --n; }
      };
      return std::make_unique<Counted>(holds);
    }
  };
  auto login = std::make_shared<Counting>();
  CombinedSleepInhibitor both({login, session});
  auto hold = both.begin("x");
  ASSERT_TRUE(hold) << "one part holding is a hold";
  EXPECT_EQ(login->holds, 1);
  hold.reset();
  EXPECT_EQ(login->holds, 0);
  // With only the part that cannot hold, the combination has no hold either.
  EXPECT_FALSE(CombinedSleepInhibitor({session}).begin("x"));
}

}  // namespace
}  // namespace tolly
