/*
 * Tests the tray's two summary lines. Glance::of reduces a HubReading (watcher snapshots, cameras
 * waiting for a keyring password, stored cameras, the time now) to one state with its text and
 * icon name. The order checked is crying or talking first, then a keyring wait, then the first
 * unhealthy camera, then all watched, then no cameras. RelayLine::of turns a RelayStatus and the
 * stored cameras into a line and an OK flag.
 */
#include "app/tray/Glance.h"
#include "app/tray/RelayLine.h"
#include "server/relay/RelayPaths.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

const UUID kNursery = *UUID::parse("11111111-1111-4111-8111-111111111111");
const UUID kHall = *UUID::parse("22222222-2222-4222-8222-222222222222");
// Deliberately absent from the stored cameras, to show a pending password for a camera no longer
// stored.
const UUID kGone = *UUID::parse("33333333-3333-4333-8333-333333333333");
constexpr double kNow = 1000;

WatcherSnapshot healthy(UUID id, std::string name) {
  WatcherSnapshot s;
  s.cameraID = id;
  s.name = std::move(name);
  s.state = WatcherState::watching();
  s.lastClassificationAt = kNow - 30;  // The last second that still counts.
  return s;
}

WatcherSnapshot connecting(UUID id, std::string name) {
  WatcherSnapshot s = healthy(id, std::move(name));
  s.state = WatcherState::connecting();
  return s;
}

WatcherSnapshot silent(UUID id, std::string name) {
  WatcherSnapshot s = healthy(id, std::move(name));
  // Half a second past the 30 s limit, so the camera counts as a problem. The expected text is the
  // snapshot's own summary.
  s.lastClassificationAt = kNow - 30.5;
  return s;
}

WatcherSnapshot crying(WatcherSnapshot s, EpisodeCause cause = EpisodeCause::cry) {
  s.crying = true;
  s.cryCause = cause;
  return s;
}

TEST(GlanceTest, FollowsTheCamerasAndTheKeyring) {
  // Stored order is Nursery, then Hall.
  const std::vector<CameraConfig> stored{{kNursery, "Nursery", "rtsp://a/", std::nullopt},
                                         {kHall, "Hall", "rtsp://b/", std::nullopt}};
  // Shared tail of every keyring message; the camera's name, or "A camera", goes in front of it.
  const std::string keyring =
      " needs its password: the keyring has not answered. Look for a keyring unlock dialog and "
      "unlock it, or remove and re-add the camera.";
  const struct {
    const char* name;
    std::vector<WatcherSnapshot> snapshots;
    std::vector<UUID> pending;
    Glance want;
    std::string text;
    const char* icon;
  } cases[] = {
      {"no cameras", {}, {}, Glance::noCameras(), "No cameras yet", "no-cameras"},
      {"one healthy", {healthy(kNursery, "Nursery")}, {}, Glance::allWatched(1), "Watching your camera",
       "watching"},
      {"two healthy", {healthy(kNursery, "Nursery"), healthy(kHall, "Hall")}, {}, Glance::allWatched(2),
       "Watching all 2 cameras", "watching"},
      {"second unhealthy", {healthy(kNursery, "Nursery"), connecting(kHall, "Hall")}, {},
       Glance::problem("Hall: connecting"), "Hall: connecting", "problem"},
      {"first of two unhealthy wins",
       {connecting(kNursery, "Nursery"), connecting(kHall, "Hall")}, {},
       Glance::problem("Nursery: connecting"), "Nursery: connecting", "problem"},
      {"classification too old", {silent(kNursery, "Nursery")}, {},
       Glance::problem(silent(kNursery, "Nursery").summary(kNow)),
       silent(kNursery, "Nursery").summary(kNow), "problem"},
      {"keyring before any camera problem", {connecting(kNursery, "Nursery")}, {kGone, kHall},
       Glance::problem("Hall" + keyring), "Hall" + keyring, "problem"},
      {"keyring for a camera no longer stored", {}, {kGone}, Glance::problem("A camera" + keyring),
       "A camera" + keyring, "problem"},
      // Crying is the loudest state: a child that needs someone comes first.
      {"crying", {healthy(kNursery, "Nursery"), crying(healthy(kHall, "Hall"))}, {},
       Glance::crying("Hall: crying"), "Hall: crying", "crying"},
      {"talking", {crying(healthy(kNursery, "Nursery"), EpisodeCause::voice)}, {},
       Glance::crying("Nursery: talking"), "Nursery: talking", "crying"},
      {"crying before a keyring wait and a problem", {connecting(kHall, "Hall"), crying(connecting(kNursery, "Nursery"))},
       {kHall}, Glance::crying("Nursery: crying"), "Nursery: crying", "crying"},
      {"two crying", {crying(healthy(kNursery, "Nursery")), crying(healthy(kHall, "Hall"), EpisodeCause::voice)}, {},
       Glance::crying("Nursery and Hall: crying"), "Nursery and Hall: crying", "crying"},
  };
  // In "keyring before any camera problem", kGone comes first yet Hall is named. Only when no
  // stored camera is pending does the text say "A camera".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubReading reading;
    reading.snapshots = c.snapshots;
    reading.pendingPasswords = c.pending;
    reading.cameras = stored;
    reading.now = kNow;
    const Glance glance = Glance::of(reading);
    EXPECT_EQ(glance, c.want);
    EXPECT_EQ(glance.text(), c.text);
    EXPECT_STREQ(glance.iconName(), c.icon);
  }
  EXPECT_EQ(Glance::starting().text(), "Starting");
  EXPECT_EQ(Glance::failed("Could not open the data folder: x").text(), "Could not open the data folder: x");
  EXPECT_STREQ(Glance::failed("x").iconName(), "failed");
}

TEST(RelayLineTest, SaysWhatTheRelayDoesForTheStoredCameras) {
  const UUID third = *UUID::parse("44444444-4444-4444-8444-444444444444");
  const std::vector<CameraConfig> stored{{kNursery, "Nursery", "rtsp://a/", std::nullopt},
                                         {kHall, "Hall", "rtsp://b/", std::nullopt},
                                         {third, "Porch", "rtsp://c/", std::nullopt}};
  RelayStatus running;
  running.state = RelayStatus::State::running;
  running.usable = true;
  // Nursery and Hall have their main paths flagged true, and Porch's is false, so the line counts
  // 2 of 3 stored cameras.
  running.paths[RelayPaths::main(kNursery)] = {RelayPaths::main(kNursery), true, 0};
  running.paths[RelayPaths::main(kHall)] = {RelayPaths::main(kHall), true, 1};
  running.paths[RelayPaths::main(third)] = {RelayPaths::main(third), false, 0};
  // Porch's sub path is flagged true but is not counted, since only main paths are.
  running.paths[RelayPaths::sub(third)] = {RelayPaths::sub(third), true, 0};  // Not a camera's main path.
  RelayStatus unavailable;
  unavailable.state = RelayStatus::State::unavailable;
  RelayStatus unavailableWhy = unavailable;
  unavailableWhy.reason = "it crashed 5 times";
  RelayStatus starting;
  starting.state = RelayStatus::State::starting;
  RelayStatus restarting;
  restarting.state = RelayStatus::State::restarting;
  restarting.retryInSeconds = 4;
  restarting.reason = "exited with status 1";
  // A restart with no reason and no retry time still prints its number and separator: "in 0 s. "
  // with a trailing space.
  RelayStatus restartingBare;
  restartingBare.state = RelayStatus::State::restarting;

  const struct {
    const char* name;
    RelayStatus status;
    RelayLine want;
  } cases[] = {
      {"off", RelayStatus{}, {"Relay off", true}},
      {"running", running, {"Relay on port 8096, 2 of 3 cameras", true}},
      {"unavailable", unavailable, {"Relay unavailable: mediamtx not found. Phones read cameras directly.", false}},
      {"unavailable with a reason", unavailableWhy,
       {"Relay unavailable: it crashed 5 times. Phones read cameras directly.", false}},
      {"starting", starting, {"Relay starting", false}},
      {"restarting", restarting, {"Relay restarting in 4 s. exited with status 1", false}},
      {"restarting without details", restartingBare, {"Relay restarting in 0 s. ", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelayLine::of(c.status, stored), c.want);
  }
}

}  // namespace
}  // namespace tolly
