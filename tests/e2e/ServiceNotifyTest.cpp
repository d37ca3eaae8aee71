// The hub run as systemd runs a Type=notify service with a watchdog, against
// a stand-in service manager: a datagram socket this test binds and names in
// NOTIFY_SOCKET. It must hear READY=1 once the status lines are out,
// WATCHDOG=1 keep-alives at half the watchdog interval, and STOPPING=1 after
// SIGTERM; a socket nobody listens on must not stop the hub.

#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using ::testing::HasSubstr;

// The service manager's end of NOTIFY_SOCKET.
class NotifySocket {
public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path.string() + ": " + std::strerror(errno));
  }
  ~NotifySocket() { ::close(fd_); }

  // The next message, or absent when none came within `bound`.
  std::optional<std::string> next(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Reads messages until one equals `want` (bounded); every message read is
  // kept in heard().
  bool waitFor(const std::string& want, std::chrono::seconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto message = next(left);
      if (!message) return false;
      heard_.push_back(*message);
      if (*message == want) return true;
    }
  }
  const std::vector<std::string>& heard() const { return heard_; }

  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::string> heard_;
};

class ServiceNotifyTest : public ::testing::Test {
protected:
  std::unique_ptr<ChildProcess> launch(std::vector<std::string> env) {
    env.insert(env.end(), {"HOME=" + tmp.path().string(), "DBUS_SESSION_BUS_ADDRESS=",
                           "DBUS_SYSTEM_BUS_ADDRESS="});
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{tolly::test::tollymacProgram(), "--headless", "--no-bonjour", "--no-relay",
                                 "--port", "0", "--bind", "127.0.0.1", "--data-dir",
                                 (tmp.path() / "data").string()},
        env);
  }

  test::TempFolder tmp;
};

TEST_F(ServiceNotifyTest, ReadyAfterTheStatusLinesThenKeepAlivesThenStopping) {
  NotifySocket manager(tmp.path() / "notify");
  // A 1 s watchdog: a keep-alive every 0.5 s.
  auto hub = launch({"NOTIFY_SOCKET=" + manager.path().string(), "WATCHDOG_USEC=1000000"});
  ASSERT_TRUE(manager.waitFor("READY=1")) << ::testing::PrintToString(manager.heard())
                                          << hub->errorOutput();
  // Printed before READY=1 was sent, so already waiting in the pipe.
  EXPECT_FALSE(hub->readUntil("Relay: ", true).empty()) << "READY=1 without the status lines";
  ASSERT_TRUE(manager.waitFor("WATCHDOG=1")) << "no keep-alive after READY=1";
  ASSERT_TRUE(manager.waitFor("WATCHDOG=1")) << "keep-alives stopped";

  hub->signal(SIGTERM);
  EXPECT_EQ(hub->readLine(), "Tolly Mac stopping");
  EXPECT_TRUE(manager.waitFor("STOPPING=1")) << ::testing::PrintToString(manager.heard());
  EXPECT_EQ(hub->wait(), 0);
}

TEST_F(ServiceNotifyTest, WithoutAWatchdogNoKeepAlives) {
  NotifySocket manager(tmp.path() / "notify");
  auto hub = launch({"NOTIFY_SOCKET=" + manager.path().string(), "WATCHDOG_USEC="});
  ASSERT_TRUE(manager.waitFor("READY=1")) << hub->errorOutput();
  hub->signal(SIGTERM);
  ASSERT_TRUE(manager.waitFor("STOPPING=1"));
  EXPECT_EQ(hub->wait(), 0);
  EXPECT_THAT(manager.heard(), ::testing::ElementsAre("READY=1", "STOPPING=1"));
}

TEST_F(ServiceNotifyTest, UnwritableSocketIsLoggedOnceAndTheHubCarriesOn) {
  // Nobody listens there: READY, every keep-alive and STOPPING all fail.
  const auto absent = tmp.path() / "absent";
  auto hub = launch({"NOTIFY_SOCKET=" + absent.string(), "WATCHDOG_USEC=100000"});
  ASSERT_FALSE(hub->readUntil("Relay: ", true).empty()) << hub->errorOutput();
  hub->signal(SIGTERM);
  EXPECT_EQ(hub->readLine(), "Tolly Mac stopping");
  EXPECT_EQ(hub->wait(), 0);
  // The hub logs to standard error where no journal runs (as here and on CI).
  if (!std::filesystem::exists("/run/systemd/journal/socket")) {
    const std::string errors = hub->errorOutput(1 << 20);
    const std::string line = "cannot notify the service manager at " + absent.string();
    EXPECT_THAT(errors, HasSubstr(line));
    EXPECT_EQ(errors.find(line), errors.rfind(line)) << "logged more than once:\n" << errors;
  }
}

}  // namespace
}  // namespace tolly
