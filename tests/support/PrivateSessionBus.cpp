/*
 * Runs a dbus-daemon session bus from a generated configuration in a scratch folder. It starts
 * children, the keyring among them, with an environment that points their session bus and HOME/XDG
 * folders at that folder. shared makes one bus per process on first use and exports its address
 * through DBUS_SESSION_BUS_ADDRESS. waitForName asks gdbus to block until a name has an owner. The
 * destructor ends the keyring before the bus.
 */
#include "support/PrivateSessionBus.h"

#include "support/TempFolder.h"

#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tolly::test {
namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kKeyring = "/usr/bin/gnome-keyring-daemon";
constexpr const char* kGdbus = "/usr/bin/gdbus";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSecretTool = "/usr/bin/secret-tool";

}  // namespace

std::optional<std::string> PrivateSessionBus::missingPrograms() {
  // Returns at the first program that is not executable, so the message names only that one.
  for (const char* program : {kDbusDaemon, kKeyring, kGdbus, kPython, kSecretTool}) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) + " is not installed (scripts/setup installs it)";
    }
  }
  return std::nullopt;
}

PrivateSessionBus& PrivateSessionBus::shared() {
  // Function-local statics are built on the first call and destroyed in reverse order at exit, so
  // the bus is destroyed before its scratch folder.
  static TempFolder scratch;
  static PrivateSessionBus bus(scratch.path());
  static const bool named = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    return true;
  }();
  (void)named;
  return bus;
}

PrivateSessionBus::PrivateSessionBus(std::filesystem::path scratch) : scratch_(std::move(scratch)) {
  for (const char* folder : {"home", "data", "config", "cache", "run"}) {
    std::filesystem::create_directories(scratch_ / folder);
    // Replaces each folder's permissions with owner read, write and execute only, so the runtime
    // folder and the others are private to the user.
    std::filesystem::permissions(scratch_ / folder, std::filesystem::perms::owner_all);
  }
  const auto config = scratch_ / "bus.conf";
  // The configuration listens only on a socket in the scratch folder and allows any send,
  // eavesdrop and name ownership. It names no service folders, so the bus starts no services
  // itself.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << (scratch_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      kDbusDaemon, "--config-file=" + config.string(), "--print-address=1", "--nofork"});
  // --print-address=1 makes the first stdout line the address. The wait is bounded at twenty
  // seconds, and an empty or missing line throws.
  auto line = bus_->readLine(std::chrono::seconds(20));
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not print its address");
  address_ = *line;
}

PrivateSessionBus::~PrivateSessionBus() {
  stopKeyring();
  stop();
}

std::vector<std::string> PrivateSessionBus::environment() const {
  // Each entry has the form NAME=value, and start hands the list to ChildProcess as the child's
  // environment.
  return {
      "DBUS_SESSION_BUS_ADDRESS=" + address_,
      "HOME=" + (scratch_ / "home").string(),
      "XDG_DATA_HOME=" + (scratch_ / "data").string(),
      "XDG_CONFIG_HOME=" + (scratch_ / "config").string(),
      "XDG_CACHE_HOME=" + (scratch_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + (scratch_ / "run").string(),
  };
}

std::unique_ptr<ChildProcess> PrivateSessionBus::start(std::vector<std::string> argv) const {
  return std::make_unique<ChildProcess>(std::move(argv), environment());
}

void PrivateSessionBus::startKeyring() {
  // Stopping first means a second call ends the previous keyring before it starts a new one.
  stopKeyring();
  // The keyring reads its unlock password from standard input; exec keeps
  // the pid the test holds the keyring's own.
  keyring_ = start({"/bin/sh", "-c",
                    std::string("exec ") + kKeyring +
                        " --foreground --unlock --components=secrets <<END\n"
                        "tolly-test-keyring\nEND\n"});
  // Readiness is judged by the secrets name appearing on the bus, not by anything the keyring
  // prints.
  waitForName("org.freedesktop.secrets");
}

void PrivateSessionBus::stopKeyring() {
  if (!keyring_) return;
  keyring_->signal(SIGTERM);
  keyring_->wait(std::chrono::seconds(10));
  keyring_.reset();  // Killed by pid if it did not end.
}

void PrivateSessionBus::waitForName(const std::string& name, int seconds) const {
  // gdbus gets `seconds` as its own timeout and the outer wait allows five more, so gdbus normally
  // ends on its own. A status that is absent or nonzero compares unequal to 0 and throws.
  ChildProcess wait({kGdbus, "wait", "--address", address_, "--timeout", std::to_string(seconds),
                     name});
  const auto status = wait.wait(std::chrono::seconds(seconds + 5));
  if (status != 0) throw std::runtime_error(name + " did not appear on the private bus in time");
}

void PrivateSessionBus::stop() {
  if (!bus_) return;
  // SIGTERM followed by a bounded wait; as in stopKeyring, resetting the pointer afterwards ends
  // whatever is left of the process.
  bus_->signal(SIGTERM);
  bus_->wait(std::chrono::seconds(10));
  bus_.reset();
}

}  // namespace tolly::test
