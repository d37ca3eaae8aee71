/*
 * Implements whole-file replacement with POSIX calls. A uniquely named temporary file in the
 * target's folder gets the mode and contents and is synced. It is then renamed over the target,
 * and the folder is synced afterwards.
 */
#include "core/model/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolly::atomicFile {
namespace {

std::string failure(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write is retried without consuming any data.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would otherwise loop forever, so it also counts as failure.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}


std::optional<std::string> write(const std::filesystem::path& path, std::string_view contents,
                                 mode_t mode) {
  // A bare filename has an empty parent, so the current folder is used.
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on "." + string.
  std::string name(".");
  name.append(path.filename().string()).append(".XXXXXX");
  std::string temp = (folder / name).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failure(path, errno);
  int error = 0;
  // The first failing step's errno is kept; later steps are skipped by short-circuiting.
  if (::fchmod(fd, mode) != 0 || !writeAll(fd, contents) || ::fsync(fd) != 0) error = errno;
  // A close error is recorded only when nothing failed before it.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return failure(path, error);
  }
  // Failing to open or sync the folder is ignored, because the rename has already replaced the
  // file.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace tolly::atomicFile
