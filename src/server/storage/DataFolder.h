#pragma once

#include <filesystem>

namespace tolly {

// The hub's data folder, opened for exclusive use by this process.
//
// Opening creates the folder (mode 0700) when missing and takes an exclusive
// lock on its lock file, so a second hub on the same folder (a tray face and
// a headless service of the same user) fails instead of fighting over the
// files. The lock is held until the DataFolder is destroyed.
class DataFolder {
public:
  // Throws StoreError with the reason when the folder cannot be created,
  // is not a folder, cannot be written, or is in use by another hub.
  explicit DataFolder(std::filesystem::path path);
  ~DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Removes the temporary files a hub killed in the middle of a save left
  // behind (they may hold passwords); returns how many. Only safe while this
  // object holds the lock, as no other hub is saving then.
  int removeStaleTemporaries() const;

  static constexpr const char* kLockFileName = ".tollymac.lock";

private:
  const std::filesystem::path path_;  // Absolute.
  int lockFd_ = -1;
};

}  // namespace tolly
