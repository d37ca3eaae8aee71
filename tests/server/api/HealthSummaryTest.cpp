#include "server/api/HealthSummary.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using namespace std::chrono;

const UUID kNursery = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

WatcherSnapshot watching(double lastClassificationAt) {
  WatcherSnapshot s;
  s.cameraID = kNursery;
  s.name = "Nursery";
  s.state = WatcherState::watching();
  s.audio.kind = AudioHealth::Kind::ok;
  s.detector = DetectorHealth::ok();
  s.lastClassificationAt = lastClassificationAt;
  return s;
}

HealthInputs inputs(std::vector<WatcherSnapshot> snapshots) {
  HealthInputs in;
  in.snapshots = std::move(snapshots);
  for (auto& s : in.snapshots) in.cameras.push_back({s.cameraID, s.name, "rtsp://cam/1"});
  in.now = 5000;
  in.wallNow = sys_days(2026y / 12 / 12) + 18h;
  in.push = "Push not configured. Alerts show on this computer only.";
  return in;
}

TEST(HealthSummaryTest, NoCamerasStillCarriesTheRelay) {
  auto in = inputs({});
  in.relay.state = RelayStatus::State::off;
  in.relay.reason = "Relay is off";
  const HealthDTO h = buildHealth(in);
  EXPECT_EQ(h.status, "noCameras");
  ASSERT_TRUE(h.relay);
  EXPECT_EQ(h.relay->state, "off");
  EXPECT_EQ(h.relay->cameras, 0);
  EXPECT_EQ(h.serverVersion, "3.0.0");
  EXPECT_EQ(h.checkedAt, in.wallNow);
}

TEST(HealthSummaryTest, FreshResultsAreHealthyAndOldOnesDegrade) {
  const HealthDTO fresh = buildHealth(inputs({watching(4970)}));
  EXPECT_EQ(fresh.status, "ok");
  EXPECT_TRUE(fresh.cameras[0].healthy);
  EXPECT_FALSE(fresh.cameras[0].reason);
  EXPECT_EQ(fresh.cameras[0].lastClassificationAt, inputs({}).wallNow - 30s);
  EXPECT_EQ(fresh.cameras[0].audio, "ok");
  EXPECT_EQ(fresh.cameras[0].detector, "ok");

  const HealthDTO old = buildHealth(inputs({watching(4969)}));
  EXPECT_EQ(old.status, "degraded");
  EXPECT_FALSE(old.cameras[0].healthy);
  EXPECT_EQ(old.cameras[0].reason, "No cry detection results yet");
}

TEST(HealthSummaryTest, ReasonsByStateAndThePendingKeyringFirst) {
  WatcherSnapshot retrying = watching(4990);
  retrying.state = WatcherState::retrying("Camera refused the connection", 5004.1);
  WatcherSnapshot login = watching(4990);
  login.state = WatcherState::needsLogin();
  auto in = inputs({retrying});
  HealthDTO h = buildHealth(in);
  EXPECT_EQ(h.cameras[0].reason, "Camera refused the connection");
  EXPECT_EQ(h.cameras[0].retryInSeconds, 5);
  EXPECT_EQ(h.cameras[0].state, "retrying");
  EXPECT_EQ(buildHealth(inputs({login})).cameras[0].reason, "Camera rejected the login");
  in.passwordPending = [](const UUID& id) { return id == kNursery; };
  EXPECT_EQ(buildHealth(in).cameras[0].reason,
            "Needs password: the keyring has not answered (check for a keyring unlock dialog)");
}

TEST(HealthSummaryTest, RelayPathsCountOnlyWhileTheRelayIsUsable) {
  auto in = inputs({watching(4990)});
  in.relay.state = RelayStatus::State::running;
  in.relay.paths[kNursery.lowerString()] = {kNursery.lowerString(), true, 2};
  HealthDTO h = buildHealth(in);
  EXPECT_EQ(h.relay->camerasReady, 0);
  EXPECT_EQ(h.cameras[0].relay, "waiting");
  EXPECT_EQ(h.cameras[0].relayReaders, 2);
  in.relay.usable = true;
  h = buildHealth(in);
  EXPECT_EQ(h.relay->camerasReady, 1);
  EXPECT_EQ(h.cameras[0].relay, "ready");
  in.relay.state = RelayStatus::State::unavailable;
  EXPECT_FALSE(buildHealth(in).cameras[0].relay);
}

}  // namespace
}  // namespace tolly
