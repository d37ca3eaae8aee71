#pragma once

// A private D-Bus session bus for the tests, with an unlocked gnome-keyring
// (a real Secret Service) or a stand-in service on it. Everything lives in a
// scratch folder: the keyring's HOME and XDG folders point there, so no real
// keyring is touched. The bus offers no service activation, so nothing starts
// that the test did not start. Every process is ended by its pid when the
// object goes away. Waits are bounded and throw with a message.

#include "support/ChildProcess.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolly::test {

class PrivateSessionBus {
public:
  // Why the Secret Service tests cannot run here (a program is missing), or
  // nullopt when they can.
  static std::optional<std::string> missingPrograms();

  // The test process's session bus, started at the first call and ended when
  // the process exits; DBUS_SESSION_BUS_ADDRESS names it from then on. One
  // bus for the whole process, because GIO keeps its shared session
  // connection for good once made: a second bus would never be reached.
  static PrivateSessionBus& shared();

  // Starts the bus; its files go under `scratch`, which must outlive it.
  explicit PrivateSessionBus(std::filesystem::path scratch);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts gnome-keyring-daemon (secrets component), unlocked, and waits for
  // it to own org.freedesktop.secrets. A restart reopens the same keyring.
  void startKeyring();
  void stopKeyring();
  bool keyringRunning() const { return keyring_ != nullptr; }

  // Starts a program with this bus as its session bus; the caller owns it.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> argv) const;

  // Waits until `name` has an owner on the bus; throws after `seconds`.
  void waitForName(const std::string& name, int seconds = 20) const;

  void stop();  // Ends the bus daemon (the keyring with it).

private:
  std::vector<std::string> environment() const;

  const std::filesystem::path scratch_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  std::string address_;
};

}  // namespace tolly::test
