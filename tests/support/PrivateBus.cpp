/*
 * Starts a session dbus-daemon listening on a socket in the object's temporary folder and keeps
 * the address it prints. startService launches further programs and keeps them alongside the
 * daemon. It treats each program's first output line as its ready signal.
 */
#include "support/PrivateBus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tolly::test {

bool PrivateBus::available() {
  return std::filesystem::exists("/usr/bin/dbus-daemon") &&
         std::system("/usr/bin/python3 -c 'import dbus, gi' >/dev/null 2>&1") == 0;
}

PrivateBus::PrivateBus() {
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
      "--address=unix:path=" + (folder_.path() / "bus").string()});
  // With --print-address=1 the daemon's first stdout line is its address. A missing line leaves
  // address_ empty, so ok() reports false.
  if (auto line = daemon_->readLine()) {
    address_ = *line;
  } else {
    ADD_FAILURE() << "dbus-daemon did not print its address";
  }
}

ChildProcess& PrivateBus::startService(std::vector<std::string> argv, const std::string& readyLine) {
  services_.push_back(std::make_unique<ChildProcess>(std::move(argv)));
  auto line = services_.back()->readLine();
  if (line != readyLine) {
    ADD_FAILURE() << "service did not report " << readyLine << " (got " << line.value_or("nothing")
                  << ")";
  }
  return *services_.back();
}

}  // namespace tolly::test
