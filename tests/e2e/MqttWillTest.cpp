// The hub's availability as the home's broker sees it: a hub that stops says
// it is offline, and one that vanishes without a goodbye (killed, power cut)
// is marked offline by its last will; either retained for whoever asks later.

#include "support/ChildProcess.h"
#include "support/MosquittoBroker.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolly {
namespace {

using test::ChildProcess;
using test::MosquittoBroker;
using test::MqttWatcher;

// A hub with mqtt.json in a fresh data folder, and a watcher that has seen
// it come online.
class MqttWillTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto reason = MosquittoBroker::unavailableReason()) GTEST_SKIP() << *reason;
    broker = std::make_unique<MosquittoBroker>();
    const auto data = tmp.path() / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    // Holds the password: only its owner may read it.
    const std::string settings = nlohmann::json{{"host", "127.0.0.1"},
                                                {"port", broker->port()},
                                                {"username", MosquittoBroker::kUser},
                                                {"password", MosquittoBroker::kPassword},
                                                {"keepalive", 5}}
                                     .dump();
    const int fd = ::open((data / "mqtt.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, settings.data(), settings.size()), static_cast<ssize_t>(settings.size()));
    ::close(fd);

    hub = std::make_unique<ChildProcess>(
        std::vector<std::string>{test::tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1",
                                 "--no-bonjour", "--no-relay", "--data-dir", data.string()},
        std::vector<std::string>{"HOME=" + tmp.path().string(), "XDG_DATA_HOME=",
                                 "TOLLY_YAMNET_MODEL=" + (tmp.path() / "none.tflite").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "DBUS_SYSTEM_BUS_ADDRESS="});
    // Retained or live, whichever comes first of the watcher and the hub.
    watcher = std::make_unique<MqttWatcher>(broker->port());
    bool online = false;
    while (!online) {
      const auto line = watcher->waitFor("");
      ASSERT_TRUE(line) << hub->errorOutput();
      online = line->substr(2) == "tollymac/status online";
    }
  }

  // The hub is gone and the broker says so, to those watching and, retained,
  // to those who ask later.
  void expectOffline() {
    EXPECT_TRUE(watcher->waitFor("0 tollymac/status offline")) << testing::PrintToString(watcher->seen());
    MqttWatcher later(broker->port());
    EXPECT_TRUE(later.waitFor("1 tollymac/status offline")) << testing::PrintToString(later.seen());
  }

  test::TempFolder tmp;
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<ChildProcess> hub;
  std::unique_ptr<MqttWatcher> watcher;
};

TEST_F(MqttWillTest, AHubKilledOutrightIsMarkedOfflineByItsWill) {
  hub->signal(SIGKILL);
  ASSERT_TRUE(hub->wait());
  expectOffline();
}

TEST_F(MqttWillTest, AHubThatStopsSaysItIsOfflineItself) {
  hub->signal(SIGTERM);
  EXPECT_EQ(hub->wait(), 0) << hub->errorOutput();
  expectOffline();
}

}  // namespace
}  // namespace tolly
