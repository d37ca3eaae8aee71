/*
 * Reads the /proc/PID/exe link; an empty or failed read gives nothing, as does one that fills the
 * buffer, since readlink may have truncated it.
 */
#include "server/platform/ProcessExecutable.h"

#include <unistd.h>

#include <climits>

namespace tolly {

std::optional<std::string> processExecutable(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace tolly
