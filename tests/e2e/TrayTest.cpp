// The tray face run as a program, on Qt's offscreen platform: it starts the
// hub, a second one on the same data folder leaves, and a signal (a logout)
// stops it in order.

#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace tolly {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using test::ChildProcess;

class TrayTest : public ::testing::Test {
protected:
  std::unique_ptr<ChildProcess> launch() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{test::tollymacProgram(), "--port", "0", "--bind", "127.0.0.1", "--no-bonjour",
                                 "--no-relay", "--data-dir", (tmp.path() / "data").string()},
        std::vector<std::string>{"HOME=" + tmp.path().string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                                 "QT_QPA_PLATFORM=offscreen", "DISPLAY=", "WAYLAND_DISPLAY=",
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "TOLLY_TRAY_WAIT=0",
                                 // Under the sanitizers: what Qt's libraries keep until exit.
                                 "LSAN_OPTIONS=suppressions=" + test::sourcePath("tests/app/tray/lsan.supp")});
  }

  test::TempFolder tmp;
};

TEST_F(TrayTest, ASecondHubOnTheFolderLeavesAndASignalStopsTheFirst) {
  auto first = launch();
  const auto line = first->readLine(std::chrono::seconds(60));
  ASSERT_TRUE(line) << first->errorOutput();
  EXPECT_THAT(*line, MatchesRegex("Tolly Mac 3\\.0\\.0 listening on port [1-9][0-9]*"));

  auto second = launch();
  EXPECT_EQ(second->wait(std::chrono::seconds(30)), 1);
  EXPECT_THAT(second->errorOutput(), HasSubstr("another Tolly Mac is using " + (tmp.path() / "data").string()));

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(std::chrono::seconds(30)), 0) << first->errorOutput();
}

}  // namespace
}  // namespace tolly
