#pragma once

// A stand-in desktop session (tools/fake-session-inhibit) on a private bus of
// its own: the desktop portal, or the GNOME session manager, answering
// Inhibit and reporting each inhibition taken and released as a line.

#include "support/ChildProcess.h"
#include "support/PrivateSessionBus.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolly::test {

class FakeDesktopSession {
public:
  enum class Service { portal, sessionManager, none };

  // Why it cannot run here, or nullopt when it can.
  static std::optional<std::string> unavailableReason() {
    if (std::system("/usr/bin/python3 -c 'import dbus, gi' >/dev/null 2>&1") != 0) {
      return "/usr/bin/python3 with python3-dbus and python3-gi is missing";
    }
    return PrivateSessionBus::missingPrograms();
  }

  explicit FakeDesktopSession(Service service) {
    if (service == Service::none) return;
    std::vector<std::string> argv{"/usr/bin/python3",
                                  sourcePath("tools/fake-session-inhibit/fake_session_inhibit.py"),
                                  "--address", bus_.address()};
    if (service == Service::sessionManager) argv.push_back("--session-manager");
    service_ = bus_.start(std::move(argv));
    if (service_->readLine() != "READY") {
      throw std::runtime_error("the stand-in desktop session did not start: " + service_->errorOutput());
    }
  }

  const std::string& address() const { return bus_.address(); }
  // The next "INHIBIT flags reason" or "RELEASED" line (bounded).
  std::optional<std::string> readLine() { return service_->readLine(); }

private:
  TempFolder scratch_;
  PrivateSessionBus bus_{scratch_.path()};
  std::unique_ptr<ChildProcess> service_;
};

}  // namespace tolly::test
