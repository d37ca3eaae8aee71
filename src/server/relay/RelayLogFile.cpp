/*
 * Writes the relay's scrubbed lines to disk, and strips the relay's time stamp from a line.
 * append() checks the size, rotates if needed, then opens, writes and closes the file, all under
 * one mutex.
 */
#include "server/relay/RelayLogFile.h"

#include "core/model/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

namespace tolly {

RelayLogFile::RelayLogFile(const std::filesystem::path& directory)
    : current_(directory / "relay.log"), previous_(directory / "relay.log.1") {}

void RelayLogFile::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // Rotation happens before the write, so the line that crosses the limit lands in the old file.
  // The next append then replaces any older relay.log.1.
  if (std::filesystem::file_size(current_, ec) > kRotateAfter && !ec) {
    std::filesystem::remove(previous_, ec);
    std::filesystem::rename(current_, previous_, ec);
  }
  // The file is opened afresh for each line, so a rotated file is recreated. O_NOFOLLOW refuses a
  // symbolic link at that name, and the line is then lost.
  const int fd = ::open(current_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string text(line);
  text += '\n';
  atomicFile::writeAll(fd, text);
  ::close(fd);
}

std::string trimLogPrefix(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::string(line);
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::string(line);
  const auto date = line.substr(0, first);
  // Only a 10-character first word holding a slash counts as a date; the second word is dropped
  // unchecked, so "YYYY/MM/DD HH:MM:SS INF x" gives "INF x".
  if (date.size() != 10 || date.find('/') == std::string_view::npos) return std::string(line);
  return std::string(line.substr(second + 1));
}

}  // namespace tolly
