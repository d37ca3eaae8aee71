#pragma once

// A real avahi-daemon for the DNS-SD tests, confined so that no mDNS packet
// can leave the machine: the daemon runs in its own network namespace whose
// only interface is one end of a virtual pair (both ends inside), with its
// own mount namespace so its fixed pid file (/run/avahi-daemon/pid) lives on
// a private /run and never meets a system daemon. It talks on a private
// D-Bus system bus in a scratch folder; DBUS_SYSTEM_BUS_ADDRESS names it to
// clients. Needs root (namespaces). Every process is ended by its pid; every
// wait is bounded and throws with a message.

#include "support/ChildProcess.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolly::test {

class PrivateAvahi {
public:
  // Why the daemon cannot run here, or nullopt when it can.
  static std::optional<std::string> unavailable();

  // The test process's private system bus with its daemon's files, started
  // at the first call (no daemon yet) and ended when the process exits;
  // DBUS_SYSTEM_BUS_ADDRESS names it from then on. One for the whole
  // process, because libdbus reads that address once and keeps it.
  // The daemon's host name is "tollytest".
  static PrivateAvahi& shared();

  // Starts the bus (not the daemon); files go under `scratch`, which must
  // outlive this object. `hostName` is the daemon's host name.
  PrivateAvahi(std::filesystem::path scratch, std::string hostName);
  ~PrivateAvahi();
  PrivateAvahi(const PrivateAvahi&) = delete;
  PrivateAvahi& operator=(const PrivateAvahi&) = delete;

  const std::string& busAddress() const { return busAddress_; }

  // Starts the daemon and waits until it owns its bus name.
  void startDaemon();
  void stopDaemon();

  // One resolved service as avahi-browse reports it.
  struct Found {
    std::string name;
    std::string host;
    int port = 0;
    std::string txt;  // As avahi-browse prints it: "\"api=1\" \"app=tollymac\"".
  };
  // Services of `type` now (resolved).
  std::vector<Found> browse(const std::string& type) const;
  // Browses until `pred` holds; throws after `seconds`.
  std::vector<Found> browseUntil(const std::string& type,
                                 const std::function<bool(const std::vector<Found>&)>& pred,
                                 int seconds = 20) const;

  // Registers a service from another client (avahi-publish); waits until it
  // stands. Withdrawn when the returned process ends.
  std::unique_ptr<ChildProcess> publish(const std::string& name, const std::string& type,
                                        int port) const;
  // Renames the host, as the daemon does itself after a host name collision.
  void setHostName(const std::string& name) const;

private:
  std::vector<std::string> environment() const;

  const std::filesystem::path scratch_;
  const std::string hostName_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string busAddress_;
};

}  // namespace tolly::test
