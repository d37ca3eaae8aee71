// The hub's last will as the home's broker sees it: a hub that vanishes
// without a goodbye (killed, power cut) is marked offline, retained for
// whoever asks later.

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
#include <string>

namespace tolly {
namespace {

using test::ChildProcess;
using test::MosquittoBroker;
using test::MqttWatcher;

TEST(MqttWillTest, AHubKilledOutrightIsMarkedOfflineByItsWill) {
  if (auto reason = MosquittoBroker::unavailableReason()) GTEST_SKIP() << *reason;
  test::TempFolder tmp;
  MosquittoBroker broker;
  const auto data = tmp.path() / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  // Holds the password: only its owner may read it.
  const std::string settings = nlohmann::json{{"host", "127.0.0.1"},
                                              {"port", broker.port()},
                                              {"username", MosquittoBroker::kUser},
                                              {"password", MosquittoBroker::kPassword},
                                              {"keepalive", 5}}
                                   .dump();
  const int fd = ::open((data / "mqtt.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, settings.data(), settings.size()), static_cast<ssize_t>(settings.size()));
  ::close(fd);

  ChildProcess hub({test::tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1",
                    "--no-bonjour", "--no-relay", "--data-dir", data.string()},
                   {"HOME=" + tmp.path().string(), "XDG_DATA_HOME=",
                    "TOLLY_YAMNET_MODEL=" + (tmp.path() / "none.tflite").string(),
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "DBUS_SYSTEM_BUS_ADDRESS="});
  // Retained or live, whichever comes first of the watcher and the hub.
  MqttWatcher watcher(broker.port());
  auto online = [&] {
    while (auto line = watcher.waitFor("")) {
      if (line->substr(2) == "tollymac/status online") return true;
    }
    return false;
  };
  ASSERT_TRUE(online()) << hub.errorOutput();

  hub.signal(SIGKILL);
  ASSERT_TRUE(hub.wait());
  EXPECT_TRUE(watcher.waitFor("0 tollymac/status offline")) << testing::PrintToString(watcher.seen());
  MqttWatcher later(broker.port());
  EXPECT_TRUE(later.waitFor("1 tollymac/status offline")) << testing::PrintToString(later.seen());
}

}  // namespace
}  // namespace tolly
