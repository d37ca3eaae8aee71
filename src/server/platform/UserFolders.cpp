#include "server/platform/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tolly {

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path defaultDataFolder() {
  // The XDG rules say a relative value is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / "TollyMac";
  }
  return homeFolder() / ".local" / "share" / "TollyMac";
}

std::string computerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace tolly
