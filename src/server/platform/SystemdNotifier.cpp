#include "server/platform/SystemdNotifier.h"

#include "core/diagnostics/Log.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tolly {
namespace {

const Logger& serverLog() {
  static const Logger log("com.quarnel.tollymac", "server");
  return log;
}

}  // namespace

SystemdNotifier::SystemdNotifier() {
  std::uint64_t usec = 0;
  // Also checks $WATCHDOG_PID, so a child that inherited the variables
  // does not feed its parent's watchdog.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) keepAliveInterval_ = usec / 2e6;
}

void SystemdNotifier::ready() { send("READY=1"); }
void SystemdNotifier::stopping() { send("STOPPING=1"); }
void SystemdNotifier::keepAlive() { send("WATCHDOG=1"); }

asio::awaitable<void> SystemdNotifier::feedWatchdog(TollyClock& clock) {
  if (!keepAliveInterval_) co_return;
  for (;;) {
    keepAlive();
    co_await clock.sleep(*keepAliveInterval_);
  }
}

void SystemdNotifier::send(const char* state) {
  const int rc = sd_notify(0, state);
  if (rc >= 0) return;  // 0: no service manager asked to hear from us.
  // A keep-alive every few seconds must not flood the log with one fault.
  if (failureLogged_.exchange(true)) return;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  serverLog().error(std::string("cannot notify the service manager at ") + (socket ? socket : "?") +
                    ": " + std::strerror(-rc) + "; carrying on without it");
}

}  // namespace tolly
