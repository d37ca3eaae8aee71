/*
 * Checks a secret file with one stat call and returns the first of three problems: it cannot be
 * stat'ed, another user owns it, or group or others have any permission on it.
 */
#include "server/alerts/PrivateFile.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tolly {

std::optional<std::string> privateFileProblem(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return file.string() + " cannot be read";
  if (info.st_uid != ::geteuid()) {
    return file.string() + " holds a secret but belongs to another user; run: chown \"$USER\" " +
           file.string();
  }
  // 077 covers every group and other bit, so 0640 and 0604 both fail, not only world-readable
  // files.
  if ((info.st_mode & 077) != 0) {
    return file.string() + " holds a secret but others can read it; run: chmod 600 " + file.string();
  }
  return std::nullopt;
}

}  // namespace tolly
