#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tolly {

// Why a file could not be read: the errno of the open or read that failed.
// A folder fails with EISDIR.
struct FileReadError {
  int error = 0;
  bool missing() const;
  std::string reason() const;  // strerror's text, e.g. "Permission denied".
  friend bool operator==(const FileReadError&, const FileReadError&) = default;
};

// The one whole-file read of the hub: stored records, configuration files,
// the pid file, the flight log, key files. Blocking; any thread.
struct WholeFile {
  enum class Links { follow, refuse };  // refuse: a symbolic link at the last step fails (ELOOP).

  // The file's bytes, or why not.
  static std::variant<std::string, FileReadError> read(const std::filesystem::path& path,
                                                       Links links = Links::follow);
  // The same when the caller only needs to know it has the bytes.
  static std::optional<std::string> readIfPossible(const std::filesystem::path& path,
                                                   Links links = Links::follow);
};

}  // namespace tolly
