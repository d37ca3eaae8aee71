#pragma once

#include "core/model/TollyClock.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <optional>

namespace tolly {

// Tells systemd how a hub run as a Type=notify service is doing, through
// $NOTIFY_SOCKET: READY=1 once the hub is up, STOPPING=1 when it begins to
// stop, and WATCHDOG=1 keep-alives while its event loop runs, so that a hung
// loop gets the service restarted. Outside a service manager (no
// $NOTIFY_SOCKET) every call does nothing. A socket that cannot be written
// is logged once; the hub carries on without it.
//
// Any thread.
class SystemdNotifier {
public:
  SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  void ready();
  void stopping();
  void keepAlive();

  // Seconds between keep-alives: half the watchdog interval the service
  // manager set ($WATCHDOG_USEC); absent when it runs no watchdog.
  std::optional<double> keepAliveInterval() const { return keepAliveInterval_; }

  // Sends a keep-alive every keepAliveInterval() on `clock` until cancelled;
  // returns at once without a watchdog. Run it on the event loop it vouches
  // for: when that loop hangs, the keep-alives stop.
  asio::awaitable<void> feedWatchdog(TollyClock& clock);

private:
  void send(const char* state);

  std::optional<double> keepAliveInterval_;  // Constant after construction.
  std::atomic<bool> failureLogged_{false};
};

}  // namespace tolly
