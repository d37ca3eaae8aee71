#pragma once

// A stand-in desktop notification service (tools/fake-notifications) on a
// private session bus of its own: every notification it is asked to show
// comes back as a Notification, with the time it arrived.

#include "support/ChildProcess.h"
#include "support/PrivateSessionBus.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolly::test {

struct Notification {
  std::string app;
  std::string summary;
  std::string body;
  std::optional<int> urgency;  // 2: critical.
  std::optional<std::string> sound;  // The "sound-name" hint.
  double at = 0;               // CLOCK_MONOTONIC seconds when it arrived.
  int id = 0;                  // The id the service gave it.
  int replaces = 0;            // The notification it replaced; 0: none.
};

class FakeNotifications {
public:
  // Why it cannot run here, or nullopt when it can.
  static std::optional<std::string> unavailableReason() {
    if (std::system("/usr/bin/python3 -c 'import dbus, gi' >/dev/null 2>&1") != 0) {
      return "/usr/bin/python3 with python3-dbus and python3-gi is missing";
    }
    if (std::system("command -v notify-send >/dev/null 2>&1") != 0) {
      return "notify-send is not installed (scripts/setup installs libnotify-bin)";
    }
    return PrivateSessionBus::missingPrograms();
  }

  // `refuse`: every notification is answered with an error. `markup`: the
  // service says it reads bodies as markup.
  explicit FakeNotifications(bool refuse = false, bool markup = false) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  tolly::test::sourcePath("tools/fake-notifications/fake_notifications.py"),
                                  "--address", bus_.address()};
    if (refuse) argv.push_back("--refuse");
    if (markup) argv.push_back("--markup");
    service_ = bus_.start(std::move(argv));
    if (service_->readLine() != "READY") {
      throw std::runtime_error("the stand-in notification service did not start: " +
                               service_->errorOutput());
    }
  }

  const std::string& address() const { return bus_.address(); }

  // The next notification shown, or nullopt after `timeout`.
  std::optional<Notification> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto line = service_->readLine(timeout);
    if (!line) return std::nullopt;
    if (line->rfind("NOTIFY ", 0) != 0) throw std::runtime_error("unexpected line: " + *line);
    auto j = nlohmann::json::parse(line->substr(7));
    Notification n;
    n.app = j.at("app").get<std::string>();
    n.summary = j.at("summary").get<std::string>();
    n.body = j.at("body").get<std::string>();
    if (!j.at("urgency").is_null()) n.urgency = j.at("urgency").get<int>();
    if (!j.at("sound").is_null()) n.sound = j.at("sound").get<std::string>();
    n.at = j.at("at").get<double>();
    n.id = j.at("id").get<int>();
    n.replaces = j.at("replaces").get<int>();
    return n;
  }

private:
  TempFolder scratch_;
  PrivateSessionBus bus_{scratch_.path()};
  std::unique_ptr<ChildProcess> service_;
};

}  // namespace tolly::test
