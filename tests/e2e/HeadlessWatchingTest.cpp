// A parent's setup run for real: a data folder with a camera in
// "cameras.json", `tollymac --headless` watching the fake camera that plays a
// real cry with the model it finds by itself (the repository's, as on a
// fresh clone), the desktop notification a parent sees, the episode in the
// event log, the flight log telling afterwards what happened, and the health
// line a minute later.

#include "server/storage/FileSecretStore.h"
#include "server/storage/Store.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeCamera.h"
#include "support/FakeNotifications.h"
#include "support/FileText.h"
#include "support/TempFolder.h"
#include "support/TestData.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using test::FakeCamera;
using ::testing::HasSubstr;

const char* kCry =
    "cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav";

// Waits (bounded) until the file holds `text`; the log is flushed every 2 s.
::testing::AssertionResult waitForText(const std::filesystem::path& path, const std::string& text,
                                       std::chrono::seconds bound) {
  return test::eventually([&] { return test::fileText(path).find(text) != std::string::npos; }, bound,
                          "\"" + text + "\" in " + path.filename().string(), 100ms);
}

TEST(HeadlessWatchingTest, WatchesTheStoredCameraHearsTheCryAndReportsHealth) {
  if (auto why = FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = test::FakeNotifications::unavailableReason()) GTEST_SKIP() << *why;
  test::FakeNotifications desktop;
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  FakeCamera camera({.codec = FakeCamera::Codec::aac, .audioFile = test::testDataPath(kCry),
                     .user = "nanny", .password = "b3d:t1me@7"});
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  {
    Store store(data);
    ASSERT_TRUE(store.upsertCamera({id, "Nursery", camera.url(), "nanny"}).saved());
    // No Secret Service on the hub's session bus: its passwords live in the data folder.
    ASSERT_TRUE(FileSecretStore(data).setPassword("b3d:t1me@7", id));
  }
  test::ChildProcess hub(
      {tolly::test::tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1", "--no-bonjour",
       "--no-relay", "--data-dir", data.string()},
      {"HOME=" + tmp.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + desktop.address(),
       "DBUS_SYSTEM_BUS_ADDRESS=", "TOLLY_YAMNET_MODEL="});
  auto lines = hub.readUntil("Relay: ", true);
  ASSERT_FALSE(lines.empty()) << hub.errorOutput();
  EXPECT_THAT(lines, ::testing::Contains("Secrets: file in the data folder"));
  for (const auto& line : lines) EXPECT_EQ(line.find("Sound analysis unavailable"), std::string::npos);

  const auto flightLog = data / "flight.log";
  EXPECT_TRUE(waitForText(flightLog, "===== launch Tolly Mac 3.0.0 headless", 10s));
  EXPECT_TRUE(waitForText(flightLog, "camera " + id.string() + ": opened audio=aac", 30s))
      << "the camera's connection history is in the flight log";
  EXPECT_TRUE(waitForText(flightLog, "cry episode started (cry)", 30s)) << test::fileText(flightLog);
  const auto shown = desktop.next(30s);
  ASSERT_TRUE(shown) << "no desktop notification for the cry";
  EXPECT_EQ(shown->summary, "Nursery");
  EXPECT_EQ(shown->body, "Baby is crying.");

  auto health = hub.readLine(75s);
  ASSERT_TRUE(health) << "no health line a minute after start";
  EXPECT_EQ(*health, "Health: ok Nursery: watching | relay off (not used) 0/1");

  hub.signal(SIGTERM);
  EXPECT_EQ(hub.readLine(), "Tolly Mac stopping");
  EXPECT_EQ(hub.wait(), 0);
  const std::string history = test::fileText(flightLog);
  EXPECT_THAT(history, HasSubstr("crying (cry"));
  EXPECT_THAT(history, HasSubstr("alert cry: Nursery - Baby is crying."));
  EXPECT_THAT(test::fileText(data / "events.json"), HasSubstr("\"kind\":\"cry\""));
  EXPECT_EQ(history.find("b3d:t1me@7"), std::string::npos) << "a password reached the log";
  EXPECT_EQ(history.find("b3d%3At1me%407"), std::string::npos) << "a password reached the log";
}

// The hub links an FFmpeg of its own that holds only what cameras send: each
// kind of camera opens and decodes there, not only in the tests' FFmpeg.
TEST(HeadlessWatchingTest, ItsOwnFFmpegOpensAndDecodesWhatCamerasSend) {
  if (auto why = FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  FakeCamera aac({.codec = FakeCamera::Codec::aac});
  FakeCamera pcmu({.codec = FakeCamera::Codec::pcmu, .video = true});
  const UUID aacId = *UUID::parse("1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const UUID pcmuId = *UUID::parse("2A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  {
    Store store(data);
    ASSERT_TRUE(store.upsertCamera({aacId, "Nursery", aac.url(), ""}).saved());
    ASSERT_TRUE(store.upsertCamera({pcmuId, "Hall", pcmu.url(), ""}).saved());
  }
  test::ChildProcess hub(
      {tolly::test::tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1", "--no-bonjour",
       "--no-relay", "--data-dir", data.string()},
      {"HOME=" + tmp.path().string(), "DBUS_SESSION_BUS_ADDRESS=", "DBUS_SYSTEM_BUS_ADDRESS=",
       "TOLLY_YAMNET_MODEL="});
  ASSERT_FALSE(hub.readUntil("Relay: ", true).empty()) << hub.errorOutput();

  const auto flightLog = data / "flight.log";
  const struct {
    UUID id;
    const char* opened;
  } cases[] = {
      {aacId, "opened audio=aac video=none"},
      {pcmuId, "opened audio=pcm_mulaw video=h264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened);
    const std::string camera = "camera " + c.id.string() + ": ";
    EXPECT_TRUE(waitForText(flightLog, camera + c.opened, 30s)) << test::fileText(flightLog);
    EXPECT_TRUE(waitForText(flightLog, camera + "audio health ok", 30s)) << test::fileText(flightLog);
  }
  // A codec left out of the hub's FFmpeg reads "Codec ... is not supported".
  EXPECT_EQ(test::fileText(flightLog).find("is not supported"), std::string::npos) << test::fileText(flightLog);

  if (test::hubHasItsOwnFFmpeg()) {
    // Debian's FFmpeg and the ~96 libraries it pulls in stay out of the hub.
    const std::string mapped = test::fileText("/proc/" + std::to_string(hub.pid()) + "/maps");
    EXPECT_EQ(mapped.find("libavcodec.so"), std::string::npos);
    EXPECT_EQ(mapped.find("libavformat.so"), std::string::npos);
  }
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(), 0);
}

}  // namespace
}  // namespace tolly
