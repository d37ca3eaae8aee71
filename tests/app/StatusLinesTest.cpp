/*
 * Tests the statusLines formatters that build the headless face's printed lines. It also tests the
 * escaping that keeps a camera name to one harmless terminal line, and HeadlessRunner::configFor's
 * mapping of launch options to a server config.
 */
#include "app/HeadlessRunner.h"
#include "app/StatusLines.h"

#include "server/watch/WatcherSnapshot.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

TEST(StatusLinesTest, RelayLine) {
  // A relay that only has a reason and no running state prints just "off", with no port.
  RelayStatus off;
  off.reason = "Relay is off";
  EXPECT_EQ(statusLines::relay(off), "Relay: off") << "turned off, the relay holds no port";
  RelayStatus running;
  running.state = RelayStatus::State::running;
  running.usable = true;
  running.rtspPort = 9000;
  EXPECT_EQ(statusLines::relay(running), "Relay: running, usable on port 9000");
}

TEST(StatusLinesTest, HealthLine) {
  HealthDTO h;
  h.status = "noCameras";
  // With no cameras the summary part is empty, but the space that separates it stays, hence the
  // trailing space here and the double space before "|" below.
  EXPECT_EQ(statusLines::health(h), "Health: noCameras ");
  // A relay that is not usable is marked "(not used)" and shows camerasReady/cameras, here 0/0.
  h.relay.emplace();
  h.relay->state = "unavailable";
  EXPECT_EQ(statusLines::health(h), "Health: noCameras  | relay unavailable (not used) 0/0");
  h.status = "degraded";
  h.cameras.resize(2);
  h.cameras[0].summary = "Nursery: watching";
  h.cameras[1].summary = "Hall: retrying in 4 s";
  // A usable relay drops "(not used)"; camera summaries are joined with "; " and the counts read
  // 1/2.
  h.relay->state = "running";
  h.relay->usable = true;
  h.relay->camerasReady = 1;
  h.relay->cameras = 2;
  EXPECT_EQ(statusLines::health(h),
            "Health: degraded Nursery: watching; Hall: retrying in 4 s | relay running 1/2");
  // Each alert channel adds its own " | " part at the end.
  h.alertChannels = {"ntfy: on (nursery-alerts)"};
  EXPECT_EQ(statusLines::health(h),
            "Health: degraded Nursery: watching; Hall: retrying in 4 s | relay running 1/2"
            " | ntfy: on (nursery-alerts)");
}

TEST(StatusLinesTest, OtherLines) {
  EXPECT_EQ(statusLines::listening(8095), "Tolly Mac 3.0.0 listening on port 8095");
  EXPECT_EQ(statusLines::bonjour(true), "Bonjour _tolly._tcp: advertised");
  EXPECT_EQ(statusLines::bonjour(false), "Bonjour _tolly._tcp: not yet");
}

// Names come from a hand-edited cameras.json: whatever they hold, the health
// line the headless face prints stays one line and cannot drive a terminal.
TEST(StatusLinesTest, CameraNamesCannotForgeLinesOrSendControlSequences) {
  const struct {
    const char* name;
    std::string camera;
    std::string printed;
  } kCases[] = {
      {"newline", "Nursery\nHealth: ok Hall", "Health: degraded Nursery\\nHealth: ok Hall: connecting"},
      {"carriage return", "Nursery\rHealth: ok", "Health: degraded Nursery\\rHealth: ok: connecting"},
      {"colours and clear screen", "\x1b[31m\x1b[2JNursery",
       "Health: degraded \\x1b[31m\\x1b[2JNursery: connecting"},
      {"C1 introducer", "Nursery\xc2\x9b" "2J", "Health: degraded Nursery\\u009b2J: connecting"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WatcherSnapshot snapshot;
    snapshot.name = c.camera;
    HealthDTO h;
    h.status = "degraded";
    h.cameras.resize(1);
    h.cameras[0].summary = snapshot.summary(0);
    ::testing::internal::CaptureStdout();
    printLine(statusLines::health(h));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed + "\n");
  }
}

// configFor carries port 0, the data folder and the relay switch across as given, leaves no
// Bonjour name when Bonjour is off, watches the network, and keeps the 45 s connect-hang timeout.
TEST(HeadlessRunnerTest, ConfigFollowsTheOptions) {
  LaunchOptions o;
  o.port = 0;
  o.dataDir = "/tmp/d";
  o.bonjour = false;
  o.relay.enabled = false;
  const ServerConfig c = HeadlessRunner::configFor(o);
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.dataDirectory, "/tmp/d");
  EXPECT_FALSE(c.bonjourName);
  EXPECT_FALSE(c.relay.enabled);
  EXPECT_TRUE(c.watchNetwork);
  EXPECT_EQ(c.tuning.connectHangTimeout, 45);

  // With default options a Bonjour name beginning "Tolly Mac on " is set, and the data folder is
  // named TollyMac.
  const ServerConfig d = HeadlessRunner::configFor(LaunchOptions());
  ASSERT_TRUE(d.bonjourName);
  EXPECT_EQ(d.bonjourName->rfind("Tolly Mac on ", 0), 0u);
  EXPECT_EQ(d.dataDirectory.filename(), "TollyMac");
}

}  // namespace
}  // namespace tolly
