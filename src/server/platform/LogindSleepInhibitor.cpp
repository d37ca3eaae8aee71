/*
 * Takes a logind idle:sleep inhibitor lock over sd-bus and hands it out as a Hold; destroying the
 * Hold closes the descriptor, which releases the lock. begin opens the bus, calls Manager.Inhibit,
 * reads the returned unix descriptor and duplicates it. A failure at any step becomes one text and
 * yields nullptr. Only the first failure ever is logged, under mutex_.
 */
#include "server/platform/LogindSleepInhibitor.h"

#include "core/diagnostics/Log.h"
#include "server/platform/SdBus.h"

#include <systemd/sd-bus.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace tolly {
namespace {

const Logger& serverLog() {
  static const Logger log("com.quarnel.tollymac", "server");
  return log;
}

class FdHold final : public SleepInhibitor::Hold {
public:
  // Owns fd; the destructor's close is what ends the lock.
  explicit FdHold(int fd) : fd_(fd) {}
  ~FdHold() override {
    ::close(fd_);
    serverLog().info("released the sleep inhibitor lock");
  }

private:
  int fd_;
};

using sdbus::Bus;

}  // namespace

LogindSleepInhibitor::LogindSleepInhibitor(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

std::unique_ptr<SleepInhibitor::Hold> LogindSleepInhibitor::begin(const std::string& why) {
  Bus bus;
  std::string failure;
  // sd-bus calls return negative errno values, hence strerror(-rc).
  int rc = sdbus::open(sdbus::Which::system, busAddress_, bus);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  if (rc < 0) {
    failure = std::string("no system bus: ") + std::strerror(-rc);
  } else {
    rc = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                            "idle:sleep", "Tolly Mac", why.c_str(), "block");
    if (rc < 0) {
      // The bus error's own message is preferred over the bare errno text.
      failure = error.message ? error.message : std::strerror(-rc);
    } else if ((rc = sd_bus_message_read(reply, "h", &fd)) < 0) {
      failure = std::string("bad answer from the login manager: ") + std::strerror(-rc);
    } else {
      // The descriptor belongs to the reply: keep our own copy.
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) failure = std::string("could not keep the lock: ") + std::strerror(errno);
    }
  }
  // These run on every path, success included.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  if (!failure.empty()) {
    std::lock_guard lock(mutex_);
    // loggedFailure_ is never cleared, so later failures stay silent even after a success.
    if (!loggedFailure_) {
      loggedFailure_ = true;
      serverLog().error("could not keep the computer awake (login manager unreachable: " + failure +
                        "); watching goes on without a sleep inhibitor lock");
    }
    return nullptr;
  }
  serverLog().info("holding a sleep inhibitor lock: " + why);
  return std::make_unique<FdHold>(fd);
}

}  // namespace tolly
