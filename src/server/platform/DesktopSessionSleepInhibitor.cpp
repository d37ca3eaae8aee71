/*
 * Takes a suspend-and-idle inhibition on the user's session bus, first through the desktop portal
 * and, failing that, through the GNOME session manager. begin opens the bus once and offers it to
 * each helper in turn. A helper moves the bus into a SessionHold only on success, so after a
 * portal failure the same connection is still open for the session manager. Failure texts add up
 * in one string, portal first, and only the first total failure is logged.
 */
#include "server/platform/DesktopSessionSleepInhibitor.h"

#include "core/diagnostics/Log.h"
#include "server/platform/SdBus.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <functional>

namespace tolly {
namespace {

const Logger& serverLog() {
  static const Logger log("com.quarnel.tollymac", "server");
  return log;
}

// The portal's and the session manager's flags: suspend (4) and idle (8).
constexpr std::uint32_t kSuspendAndIdle = 4 | 8;

using sdbus::Bus;

// The error's text, for the log.
std::string failureText(const sd_bus_error& error, int rc) {
  // error.message is null when the failure came from a local step such as reading the reply; then
  // the negative rc is turned back into an errno text.
  return error.message ? error.message : std::strerror(-rc);
}

// An inhibition held through `bus`; `release` ends it on the same connection.
class SessionHold final : public SleepInhibitor::Hold {
public:
  SessionHold(Bus bus, std::string what, std::function<void(sd_bus*)> release)
      : bus_(std::move(bus)), what_(std::move(what)), release_(std::move(release)) {}
  ~SessionHold() override {
    // The release call goes over the same connection that took the inhibition, and the connection
    // closes only after it.
    release_(bus_.get());
    serverLog().info("released the " + what_ + " inhibition");
  }

private:
  Bus bus_;
  std::string what_;
  std::function<void(sd_bus*)> release_;
};

std::unique_ptr<SleepInhibitor::Hold> throughPortal(Bus& bus, const std::string& why, std::string& failure) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The empty first argument means no parent window; the options dictionary has one entry,
  // "reason".
  int rc = sd_bus_call_method(bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                              "org.freedesktop.portal.Inhibit", "Inhibit", &error, &reply, "sua{sv}", "",
                              kSuspendAndIdle, 1, "reason", "s", why.c_str());
  const char* handle = nullptr;
  // The handle is read only when the call succeeded. It points into `reply`, so it is valid only
  // until the unref below.
  if (rc >= 0) rc = sd_bus_message_read(reply, "o", &handle);
  std::unique_ptr<SleepInhibitor::Hold> hold;
  if (rc < 0) {
    failure = "portal: " + failureText(error, rc);
  } else {
    // The handle is copied into the lambda's own string here, because `reply` is unreffed before
    // the hold is released.
    hold = std::make_unique<SessionHold>(std::move(bus), "desktop portal", [path = std::string(handle)](sd_bus* b) {
      sd_bus_call_method(b, "org.freedesktop.portal.Desktop", path.c_str(), "org.freedesktop.portal.Request",
                         "Close", nullptr, nullptr, "");
    });
  }
  // These run on both paths, so the error and the reply are always freed before returning.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return hold;
}

std::unique_ptr<SleepInhibitor::Hold> throughSessionManager(Bus& bus, const std::string& why, std::string& failure) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The arguments are the application name, a toplevel window id of 0, the reason and the flags.
  int rc = sd_bus_call_method(bus.get(), "org.gnome.SessionManager", "/org/gnome/SessionManager",
                              "org.gnome.SessionManager", "Inhibit", &error, &reply, "susu", "Tolly Mac", 0u,
                              why.c_str(), kSuspendAndIdle);
  std::uint32_t cookie = 0;
  if (rc >= 0) rc = sd_bus_message_read(reply, "u", &cookie);
  std::unique_ptr<SleepInhibitor::Hold> hold;
  if (rc < 0) {
    // Appended after the portal's text with a separator, so the log names both causes.
    failure += "; session manager: " + failureText(error, rc);
  } else {
    // The cookie from Inhibit is the only handle Uninhibit accepts.
    hold = std::make_unique<SessionHold>(std::move(bus), "session manager", [cookie](sd_bus* b) {
      sd_bus_call_method(b, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
                         "Uninhibit", nullptr, nullptr, "u", cookie);
    });
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return hold;
}

}  // namespace

DesktopSessionSleepInhibitor::DesktopSessionSleepInhibitor(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

std::unique_ptr<SleepInhibitor::Hold> DesktopSessionSleepInhibitor::begin(const std::string& why) {
  Bus bus;
  std::string failure;
  std::unique_ptr<Hold> hold;
  if (int rc = sdbus::open(sdbus::Which::user, busAddress_, bus); rc < 0) {
    failure = std::string("no session bus: ") + std::strerror(-rc);
  } else {
    hold = throughPortal(bus, why, failure);
    // The session manager is tried only when the portal gave no hold.
    if (!hold) hold = throughSessionManager(bus, why, failure);
  }
  if (hold) {
    serverLog().info("holding the desktop session awake: " + why);
    return hold;
  }
  // loggedFailure_ is never reset, so a later success does not re-arm the log line.
  std::lock_guard lock(mutex_);
  if (!loggedFailure_) {
    loggedFailure_ = true;
    serverLog().error("could not keep the desktop session awake (" + failure +
                      "); a desktop's own idle suspend may stop watching");
  }
  return nullptr;
}

}  // namespace tolly
