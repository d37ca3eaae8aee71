#include "server/storage/DataFolder.h"

#include "server/storage/StoreError.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace tolly {
namespace {

std::string reason(const std::filesystem::path& path, int error) {
  if (error == ELOOP) return path.string() + " is a symbolic link, which the hub does not follow";
  return path.string() + ": " + std::strerror(error);
}

// Creates missing folders one by one, each with mode 0700 from the start.
void createFolders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    throw StoreError(reason(partial, errno));
  }
}

// The files the hub writes whole through a temporary beside them
// (atomicFile: "." + name + "." + six random characters). Several hold
// passwords or token hashes.
constexpr const char* kRewrittenFiles[] = {"cameras.json", "devices.json", "events.json",
                                           "secrets.json", "secret-store.json", "relay/mediamtx.yml"};

bool isTemporaryOf(const std::string& entry, const std::string& file) {
  const std::string prefix = "." + file + ".";
  if (entry.size() != prefix.size() + 6 || !entry.starts_with(prefix)) return false;
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

int DataFolder::removeStaleTemporaries() const {
  int removed = 0;
  for (const std::filesystem::path file : kRewrittenFiles) {
    const auto folder = path_ / file.parent_path();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (!isTemporaryOf(name, file.filename().string())) continue;
      // Never followed: unlink removes a link itself, not what it names.
      if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
  }
  return removed;
}

DataFolder::DataFolder(std::filesystem::path path)
    : path_(std::filesystem::absolute(path).lexically_normal()) {
  createFolders(path_);
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) throw StoreError(reason(path_, errno));
  if (!S_ISDIR(st.st_mode)) throw StoreError(reason(path_, ENOTDIR));
  if (::access(path_.c_str(), R_OK | W_OK | X_OK) != 0) throw StoreError(reason(path_, errno));

  const auto lockPath = path_ / kLockFileName;
  // Never through a link: opening creates the file, and as root a linked lock
  // file would create or open any file on the system.
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) throw StoreError(reason(lockPath, errno));
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (error == EWOULDBLOCK) {
      throw DataFolderInUse("another Tolly Mac is using " + path_.string());
    }
    throw StoreError(reason(lockPath, error));
  }
}

DataFolder::~DataFolder() {
  if (lockFd_ >= 0) ::close(lockFd_);  // Releases the lock.
}

}  // namespace tolly
