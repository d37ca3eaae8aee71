#pragma once

// A stand-in login manager (tools/fake-logind) on a private bus of its own:
// it answers Inhibit and reports every lock taken and released as a line.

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

class FakeLoginManager {
public:
  // Why it cannot run here, or nullopt when it can.
  static std::optional<std::string> unavailableReason() {
    if (std::system("/usr/bin/python3 -c 'import dbus, gi' >/dev/null 2>&1") != 0) {
      return "/usr/bin/python3 with python3-dbus and python3-gi is missing";
    }
    return PrivateSessionBus::missingPrograms();
  }

  // `withService` false: the bus alone, where nobody owns the login manager's name.
  explicit FakeLoginManager(bool withService = true) {
    if (!withService) return;
    service_ = bus_.start({"/usr/bin/python3", tolly::test::sourcePath("tools/fake-logind/fake_logind.py"),
                           "--address", bus_.address()});
    if (service_->readLine() != "READY") {
      throw std::runtime_error("the stand-in login manager did not start: " +
                               service_->errorOutput());
    }
  }

  const std::string& address() const { return bus_.address(); }
  // The next "TAKE what|who|why|mode" or "RELEASE what" line (bounded).
  std::optional<std::string> readLine() { return service_->readLine(); }

private:
  TempFolder scratch_;
  PrivateSessionBus bus_{scratch_.path()};
  std::unique_ptr<ChildProcess> service_;
};

}  // namespace tolly::test
