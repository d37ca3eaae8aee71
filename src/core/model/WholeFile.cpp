/*
 * Reads a whole file with POSIX open and read, returning its bytes or the errno that stopped it.
 */
#include "core/model/WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolly {

bool FileReadError::missing() const { return error == ENOENT; }

std::string FileReadError::reason() const { return std::strerror(error); }

std::variant<std::string, FileReadError> WholeFile::read(const std::filesystem::path& path, Links links) {
  // O_NOFOLLOW affects only the last path component; O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0));
  if (fd < 0) return FileReadError{errno};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      const int error = errno;
      ::close(fd);
      return FileReadError{error};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> WholeFile::readIfPossible(const std::filesystem::path& path, Links links) {
  auto result = read(path, links);
  if (auto* text = std::get_if<std::string>(&result)) return std::move(*text);
  return std::nullopt;
}

}  // namespace tolly
