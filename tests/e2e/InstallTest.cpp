// The hub as `cmake --install` lays it out (the layout the Debian package
// ships under /usr): the program, the model beside it, the systemd user unit
// and the licence notices. The unit must pass `systemd-analyze verify`, and
// the installed program must find its model without being told where.

#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/TempFolder.h"
#include "support/TestData.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using ::testing::HasSubstr;

constexpr const char* kSystemdAnalyze = "/usr/bin/systemd-analyze";

// Runs a program to its end (bounded); returns its exit status and output.
struct Finished {
  int status = -1;
  std::string output;
};
Finished runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  ChildProcess p(argv, env);
  Finished f;
  for (const auto& line : p.readRest(120s)) f.output += line + "\n";
  f.output += p.errorOutput();
  f.status = p.wait(120s).value_or(-1);
  return f;
}

// One installation for the suite; each test gets its own scratch folder.
class InstallTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    installation = new test::TempFolder;
    installed = runToEnd({tolly::test::cmakeProgram(), "--install", tolly::test::buildDir(), "--prefix",
                          (installation->path() / "usr").string()});
  }
  static void TearDownTestSuite() {
    delete installation;
    installation = nullptr;
  }
  void SetUp() override { ASSERT_EQ(installed.status, 0) << installed.output; }

  static inline test::TempFolder* installation = nullptr;
  static inline Finished installed;
  const std::filesystem::path prefix = installation->path() / "usr";
  test::TempFolder tmp;
};

TEST_F(InstallTest, LaysOutTheProgramItsModelTheUnitAndTheNotices) {
  for (const char* file : {"bin/tollymac", "bin/tollymac-tray", "share/tollymac/yamnet.tflite",
                           "share/tollymac/yamnet_class_map.csv", "lib/systemd/user/tollymac.service",
                           "share/doc/tollymac/copyright", "share/doc/tollymac/NOTICE",
                           "share/doc/tollymac/README.md", "share/doc/tollymac/docs/running.md",
                           "share/applications/tollymac.desktop",
                           "share/icons/hicolor/scalable/apps/tollymac.svg"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix / file)) << file;
  }
  EXPECT_EQ(test::fileText(prefix / "share/tollymac/yamnet.tflite"),
            test::fileText(test::yamnetModelPath()));
  const std::string unit = test::fileText(prefix / "lib/systemd/user/tollymac.service");
  EXPECT_THAT(unit, HasSubstr("\nExecStart=" + (prefix / "bin/tollymac").string() + " --headless"));
  EXPECT_THAT(unit, HasSubstr("\nType=notify\n"));
  EXPECT_THAT(unit, HasSubstr("\nWatchdogSec="));
}

TEST_F(InstallTest, TheUnitPassesSystemdVerification) {
  ASSERT_TRUE(std::filesystem::exists(kSystemdAnalyze))
      << kSystemdAnalyze << " is missing (scripts/setup installs systemd)";
  // A user manager's view needs a runtime folder, as a login session has.
  const auto runtime = tmp.path() / "run";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const auto verified =
      runToEnd({kSystemdAnalyze, "verify", "--user", (prefix / "lib/systemd/user/tollymac.service").string()},
               {"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + tmp.path().string()});
  EXPECT_EQ(verified.status, 0) << verified.output;
  // Unknown keys and bad values are only warnings: any output is a fault.
  EXPECT_EQ(verified.output, "");
}

TEST_F(InstallTest, TheInstalledProgramFindsItsModel) {
  ChildProcess hub({(prefix / "bin/tollymac").string(), "--headless", "--no-bonjour", "--no-relay",
                    "--port", "0", "--bind", "127.0.0.1", "--data-dir", (tmp.path() / "data").string()},
                   {"HOME=" + tmp.path().string(), "TOLLY_YAMNET_MODEL=", "DBUS_SESSION_BUS_ADDRESS=",
                    "DBUS_SYSTEM_BUS_ADDRESS="});
  const auto lines = hub.readUntil("Relay: ", true);
  ASSERT_FALSE(lines.empty()) << hub.errorOutput();
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("Sound analysis unavailable")));
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(), 0);
}

}  // namespace
}  // namespace tolly
