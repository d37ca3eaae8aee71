/*
 * Reports a missing session bus unless the bus address variable is non-empty or the runtime folder
 * holds a bus socket.
 */
#include "server/platform/SessionBus.h"

#include <cstdlib>
#include <filesystem>

namespace tolly {

std::optional<std::string> sessionBusProblem() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // An error from exists() counts as no socket.
  if (runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) {
    return std::nullopt;
  }
  return "no desktop session (no session bus)";
}

}  // namespace tolly
