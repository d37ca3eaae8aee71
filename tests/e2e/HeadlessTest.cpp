// The headless hub run as a parent would run it: a real process, real
// signals, its status lines read from standard output.

#include "app/LaunchOptions.h"
#include "server/Version.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"
#include "support/TestData.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace tolly {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using test::ChildProcess;

// Fixture giving each test its own temporary folder with the program placed under usr/bin, so the
// hub's model search and its lookup of neighbouring programs see only what the test puts there.
class HeadlessTest : public ::testing::Test {
protected:
  // The program as if installed under tmp/usr, outside the build tree: the
  // model it ships with is then looked for in tmp/usr/share/tollymac, which
  // the test fills (or not).
  void SetUp() override {
    std::filesystem::create_directories(tmp.path() / "usr" / "bin");
    std::error_code ec;
    // A hard link costs no copy; when it fails (for example across file systems) the error lands
    // in ec instead of throwing, and a full copy is made.
    std::filesystem::create_hard_link(tolly::test::tollymacProgram(), program, ec);
    if (ec) std::filesystem::copy_file(tolly::test::tollymacProgram(), program);
  }

  // The hub gets `args` after its own path and a session bus address that, by default, points at a
  // socket that does not exist, so nothing on a bus answers it.
  std::unique_ptr<ChildProcess> launch(std::vector<std::string> args,
                                       std::string bus = "unix:path=/nonexistent") {
    // The program's own path goes first, as it would in a real launch's argument list.
    args.insert(args.begin(), program.string());
    // A private home: the default data folder and any user file stay inside.
    // No sound model by default: the hub must then say it cannot listen.
    return std::make_unique<ChildProcess>(
        args, std::vector<std::string>{"HOME=" + tmp.path().string(), "XDG_DATA_HOME=",
                                       "TOLLY_YAMNET_MODEL=" + modelPath,
                                       "DBUS_SESSION_BUS_ADDRESS=" + bus});
  }
  // The folder is not created here; tests hand it to the hub with --data-dir, and the hub makes it
  // (or fails on it).
  std::string dataDir() const { return (tmp.path() / "data").string(); }
  std::string noModel() const {
    return "Sound analysis unavailable: no sound model found (looked for " + everyPlace() + ")";
  }
  // The expected search order, e.g. tmp/none.tflite, tmp/data/models/yamnet.tflite,
  // /usr/share/tollymac/yamnet.tflite, then tmp/usr/share/tollymac/yamnet.tflite beside the
  // program.
  std::string everyPlace() const {
    return modelPath + ", " + dataDir() + "/models/yamnet.tflite, /usr/share/tollymac/yamnet.tflite, " +
           bundledModel().string();
  }
  // The share folder next to the program's bin folder: usr/bin/tollymac pairs with
  // usr/share/tollymac/yamnet.tflite.
  std::filesystem::path bundledModel() const {
    return tmp.path() / "usr" / "share" / "tollymac" / "yamnet.tflite";
  }

  // Declared before `program` and `modelPath` so it is constructed first; both of their
  // initializers read tmp.path().
  test::TempFolder tmp;
  std::filesystem::path program = tmp.path() / "usr" / "bin" / "tollymac";
  // A file that is never created, so the environment variable's place is always the first one
  // looked at and found empty.
  std::string modelPath = (tmp.path() / "none.tflite").string();
};

TEST_F(HeadlessTest, PrintsStatusLinesAndStopsOnSigterm) {
  auto hub = launch({"--headless", "--port", "0", "--bind", "127.0.0.1", "--data-dir", dataDir(),
                     "--no-relay"});
  // The lines come back up to and including the first one that starts with the prefix; here the
  // Bonjour line is the eighth.
  auto lines = hub->readUntil("Bonjour _tolly._tcp: ", /*prefix=*/true);
  // Fewer lines mean the wait ended before the Bonjour line appeared.
  ASSERT_EQ(lines.size(), 8u) << "status lines did not appear in time";
  // With --port 0 the system picks the port; the pattern rejects a printed 0.
  EXPECT_THAT(lines[0], MatchesRegex("Tolly Mac 3\\.0\\.0 listening on port [1-9][0-9]*"));
  EXPECT_EQ(lines[1], "Data: " + dataDir());
  EXPECT_EQ(lines[2], "Push: Push not configured. Alerts show on this computer only.");
  // The default bus address leads nowhere, so passwords fall back to a file.
  EXPECT_EQ(lines[3], "Secrets: file in the data folder") << "no session bus here";
  EXPECT_EQ(lines[4], "Camera engine: TollyCore");
  EXPECT_EQ(lines[5], noModel());
  EXPECT_EQ(lines[6], "Relay: off");
  EXPECT_EQ(lines[7], "Bonjour _tolly._tcp: not yet");

  // The listener is really there on the printed port.
  const auto port = static_cast<unsigned short>(std::stoi(lines[0].substr(lines[0].rfind(' ') + 1)));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  // The error_code overload reports a refused connection in ec, whose message then shows in the
  // failure, instead of throwing.
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << ec.message();

  struct stat st{};
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  // Only the permission bits are compared: read, write and enter for the owner, nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The desktop toolkit is the tray program's alone: a headless hub keeps
  // its memory for watching.
  std::ifstream maps("/proc/" + std::to_string(hub->pid()) + "/maps");
  // The whole maps file read into one string, so a single substring search covers every mapped
  // library.
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_THAT(mapped, Not(HasSubstr("libQt6")));

  hub->signal(SIGTERM);
  EXPECT_THAT(hub->readRest(), ElementsAre("Tolly Mac stopping"));
  EXPECT_EQ(hub->wait(), 0);
}

// Both blocks share one bundled model file: the first copies in the real model, the second
// truncates that same file.
TEST_F(HeadlessTest, ModelBesideTheProgramIsUsedAndADamagedOneIsNamed) {
  std::filesystem::create_directories(bundledModel().parent_path());
  {
    SCOPED_TRACE("shipped model");
    std::filesystem::copy_file(test::yamnetModelPath(), bundledModel());
    auto hub = launch({"--headless", "--no-bonjour", "--port", "0", "--bind", "127.0.0.1",
                       "--data-dir", dataDir(), "--no-relay"});
    auto lines = hub->readUntil("Relay: ", true);
    // Without Bonjour and with a usable model there are six lines: version, Data, Push, Secrets,
    // Camera engine, Relay.
    ASSERT_EQ(lines.size(), 6u) << "no \"Sound analysis unavailable\" line: " << ::testing::PrintToString(lines);
    hub->signal(SIGTERM);
    EXPECT_EQ(hub->wait(), 0);
  }
  {
    SCOPED_TRACE("damaged model");
    // Cut to 1000 bytes, the file still exists but can no longer be loaded.
    std::filesystem::resize_file(bundledModel(), 1000);
    auto hub = launch({"--headless", "--no-bonjour", "--port", "0", "--bind", "127.0.0.1",
                       "--data-dir", dataDir(), "--no-relay"});
    auto lines = hub->readUntil("Relay: ", true);
    // The seventh line is the unavailable one, at index 5 before Relay.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_THAT(lines[5], StartsWith("Sound analysis unavailable: The sound model " +
                                     bundledModel().string() + " is damaged"));
    // Even a damaged model ends with the full list of places searched.
    EXPECT_THAT(lines[5], EndsWith(" (looked for " + everyPlace() + ")"));
    hub->signal(SIGTERM);
    EXPECT_EQ(hub->wait(), 0);
  }
}

TEST_F(HeadlessTest, NoBonjourPrintsNoBonjourLine) {
  auto hub = launch({"--headless", "--no-bonjour", "--port", "0", "--bind", "127.0.0.1",
                     "--data-dir", dataDir()});
  auto lines = hub->readUntil("Relay: ", true);
  ASSERT_EQ(lines.size(), 7u);
  // Without --no-relay the hub looks for mediamtx; the Relay line is at index 6 because there is
  // no Bonjour line.
  EXPECT_EQ(lines[6], "Relay: unavailable on port 8096 (mediamtx not found)");
  // SIGINT is shown to stop the hub just as SIGTERM does.
  hub->signal(SIGINT);
  EXPECT_THAT(hub->readRest(), ElementsAre("Tolly Mac stopping"));
  EXPECT_EQ(hub->wait(), 0);
}

TEST_F(HeadlessTest, SecondSignalPrintsStoppingAgainAndStillExitsZero) {
  auto hub = launch({"--headless", "--no-bonjour", "--port", "0", "--bind", "127.0.0.1",
                     "--data-dir", dataDir(), "--no-relay"});
  ASSERT_EQ(hub->readUntil("Relay: ", true).size(), 7u);
  hub->signal(SIGINT);
  ASSERT_EQ(hub->readLine(), "Tolly Mac stopping");
  // Whether the second signal arrives before the exit decides if a second "stopping" line appears.
  hub->signal(SIGTERM);  // Races the exit: either it prints again or it is gone.
  // Zero or more further lines, each of which must be the stopping line.
  for (const auto& line : hub->readRest()) EXPECT_EQ(line, "Tolly Mac stopping");
  EXPECT_EQ(hub->wait(), 0);
}

// Whether the process's main thread holds `sig` blocked (its SigBlk mask).
bool blocks(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 matches only at the start, so this is a starts-with test.
    if (line.rfind("SigBlk:", 0) == 0) {
      // SigBlk is a hexadecimal mask whose bit sig-1 stands for signal sig: SIGTERM (15) is bit
      // 14, value 0x4000.
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
  }
  // A missing line or an unreadable status file gives false, so the caller keeps polling.
  return false;
}

TEST_F(HeadlessTest, ASignalWhileTheHubIsStillSettingUpStopsItCleanly) {
  // A session bus that accepts and never answers: the secret store probe
  // holds the start-up for its 3 s, long before the hub's handler exists.
  const auto socketPath = tmp.path() / "silent-bus";
  // SOCK_CLOEXEC keeps this listening socket from being inherited by the launched hub.
  const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(bus, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connections queue in the backlog but are never accepted or answered, which is what makes the
  // probe wait.
  ASSERT_EQ(::listen(bus, 4), 0);
  // Closes the fake bus when the test body ends, including after a failed assertion further down.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{bus};

  auto hub = launch({"--headless", "--no-bonjour", "--port", "0", "--bind", "127.0.0.1",
                     "--data-dir", dataDir(), "--no-relay"},
                    "unix:path=" + socketPath.string());
  // Polled every millisecond for up to 10 s, so SIGTERM is sent while the hub still holds it
  // blocked during setup.
  ASSERT_TRUE(test::eventually([&] { return blocks(hub->pid(), SIGTERM); }, std::chrono::seconds(10),
                               "the hub to hold SIGTERM while setting up", std::chrono::milliseconds(1)));
  hub->signal(SIGTERM);
  const auto lines = hub->readRest();
  // The hub's error output is printed on failure to show where it stopped.
  EXPECT_EQ(hub->wait(), 0) << hub->errorOutput();
  EXPECT_THAT(lines, ::testing::Contains("Tolly Mac stopping"));
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("could not start")));
}

TEST_F(HeadlessTest, DefaultDataFolderIsCreatedUnderTheUsersDataHome) {
  // No --data-dir: with HOME pointed at the temporary folder and XDG_DATA_HOME empty, the default
  // falls under tmp/.local/share.
  auto hub = launch({"--headless", "--no-bonjour", "--port", "0", "--bind", "127.0.0.1"});
  auto lines = hub->readUntil("Data: ", true);
  ASSERT_EQ(lines.size(), 2u);
  const auto expected = tmp.path() / ".local" / "share" / "TollyMac";
  EXPECT_EQ(lines[1], "Data: " + expected.string());
  struct stat st{};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  hub->signal(SIGTERM);
  EXPECT_EQ(hub->wait(), 0);
}

TEST_F(HeadlessTest, UnusableDataFolderExitsOneWithTheReason) {
  // A plain file where the folder should be, so the hub cannot use it as a directory.
  std::ofstream(tmp.path() / "data") << "not a folder";
  auto hub = launch({"--headless", "--port", "0", "--data-dir", dataDir()});
  EXPECT_THAT(hub->readRest(),
              ElementsAre("Tolly Mac could not open its data folder: " + dataDir() +
                          ": Not a directory"));
  EXPECT_EQ(hub->wait(), 1);
}

TEST_F(HeadlessTest, SecondHubOnTheSameFolderIsRefused) {
  auto first = launch({"--headless", "--no-bonjour", "--port", "0", "--bind", "127.0.0.1",
                       "--data-dir", dataDir()});
  // Waiting for the Data line makes sure the first hub holds the folder before the second one
  // starts.
  ASSERT_EQ(first->readUntil("Data: ", true).size(), 2u);
  auto second = launch({"--headless", "--port", "0", "--data-dir", dataDir()});
  auto lines = second->readRest();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("could not open its data folder: another Tolly Mac is using"));
  EXPECT_EQ(second->wait(), 1);
  first->signal(SIGTERM);
  // The first hub is unaffected by the refused second one and still exits cleanly.
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(HeadlessTest, PortInUsePrintsOnlyCouldNotStart) {
  asio::io_context io;
  // Port 0 binds a free port chosen by the system; the acceptor stays open for the whole test, so
  // the hub's bind to the same port fails.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(taken.local_endpoint().port());
  auto hub = launch({"--headless", "--port", port, "--bind", "127.0.0.1", "--data-dir", dataDir()});
  auto lines = hub->readRest();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Tolly Mac could not start: "));
  EXPECT_EQ(hub->wait(), 1);
}

TEST_F(HeadlessTest, VersionAndHelpPrintAndExitWithoutStartingAHub) {
  std::vector<std::string> help;
  std::istringstream text(launchHelp());
  // The expected help output is launchHelp() split into lines.
  for (std::string line; std::getline(text, line);) help.push_back(line);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {"version", {"--version"}, {std::string("Tolly Mac ") + kVersion}},
      {"help, even with --headless", {"--headless", "--help", "--port", "0"}, help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = launch(c.args);
    EXPECT_EQ(hub->readRest(), c.want);
    EXPECT_EQ(hub->wait(), 0);
  }
  // Neither case may create the default data folder under the private home.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".local")) << "a data folder was made";
}

TEST_F(HeadlessTest, WithoutADesktopItAsksForHeadless) {
  // Runs the build tree's program directly, not the copy, with both display variables empty; only
  // a nonzero exit is checked.
  auto app = std::make_unique<ChildProcess>(
      std::vector<std::string>{tolly::test::tollymacProgram()},
      std::vector<std::string>{"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + tmp.path().string()});
  EXPECT_NE(app->wait(), 0);
}

TEST_F(HeadlessTest, WithoutTheTrayProgramBesideItSaysSoAndAsksForHeadless) {
  auto app = launch({"--data-dir", dataDir()});  // The copy under tmp/usr/bin has no tray beside it.
  // Nothing on standard output; exit code 2 sets this apart from the data folder failures, which
  // exit with 1.
  EXPECT_THAT(app->readRest(), ::testing::IsEmpty());
  EXPECT_EQ(app->wait(), 2);
  const std::string all = app->errorOutput();
  EXPECT_THAT(all, HasSubstr("could not start its desktop face"));
  EXPECT_THAT(all, HasSubstr("run it with --headless"));
  // The data folder is created only by a starting hub, so its absence shows none started.
  EXPECT_FALSE(std::filesystem::exists(dataDir())) << "a hub started";
}

}  // namespace
}  // namespace tolly
