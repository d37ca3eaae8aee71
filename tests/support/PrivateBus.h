#pragma once

// A private D-Bus bus for one test, with the stand-in services the test starts
// on it. Nothing touches the machine's own buses.

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <memory>
#include <string>
#include <vector>

namespace tolly::test {

class PrivateBus {
public:
  PrivateBus();  // Fails the test (ADD_FAILURE) when dbus-daemon cannot start.

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // Starts a program (its address argument is the caller's business) and
  // waits for its first output line to be `readyLine`.
  ChildProcess& startService(std::vector<std::string> argv, const std::string& readyLine);

  static bool available();  // dbus-daemon and /usr/bin/python3 with dbus present.

private:
  TempFolder folder_;
  std::unique_ptr<ChildProcess> daemon_;
  std::vector<std::unique_ptr<ChildProcess>> services_;
  std::string address_;
};

}  // namespace tolly::test
