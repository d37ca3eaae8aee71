// The hub as a parent runs it, against a camera that refuses every login:
// the whole road from the network monitor's first report at start through
// the watcher to the camera session must ask the camera once, not twice, as
// some cameras lock the account after a few failures.

#include "server/storage/FileSecretStore.h"
#include "server/storage/Store.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FileText.h"
#include "support/HostileCamera.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace tolly {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the file holds `text`; the flight log is written
// every 2 s, so it is polled.
::testing::AssertionResult waitForText(const std::filesystem::path& path, const std::string& text,
                                       std::chrono::seconds bound) {
  return test::eventually([&] { return test::fileText(path).find(text) != std::string::npos; }, bound,
                          "\"" + text + "\" in " + path.filename().string(), 100ms);
}

TEST(HeadlessLoginTest, ACameraThatRefusesTheLoginIsAskedOnceAtStart) {
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  test::HostileCamera camera(test::HostileCamera::Answer::unauthorized);
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  {
    Store store(data);
    ASSERT_TRUE(store.upsertCamera({id, "Nursery", camera.url(), "nanny"}).saved());
    ASSERT_TRUE(FileSecretStore(data).setPassword("wrong", id));
  }
  test::ChildProcess hub({tolly::test::tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1",
                          "--no-bonjour", "--no-relay", "--data-dir", data.string()},
                         {"HOME=" + tmp.path().string(), "DBUS_SESSION_BUS_ADDRESS=",
                          "DBUS_SYSTEM_BUS_ADDRESS="});
  ASSERT_FALSE(hub.readUntil("Relay: ", true).empty()) << hub.errorOutput();
  // Written 2 s after the attempt: a second attempt right behind the first
  // would have come long before.
  ASSERT_TRUE(waitForText(data / "flight.log",
                          "camera " + id.string() + ": Wrong username or password; next try in 60.0 s",
                          30s))
      << test::fileText(data / "flight.log");
  EXPECT_EQ(camera.connections(), 1);
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(), 0);
}

}  // namespace
}  // namespace tolly
