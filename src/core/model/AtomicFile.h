#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tolly {

// Whole-file writes that either replace the file completely or leave it as it
// was: a temporary file beside it (created with `mode`), written, synced,
// renamed over the old one, then the folder synced so a power cut cannot undo
// the rename.
namespace atomicFile {

// Returns the reason on failure (nothing is left behind), nullopt on success.
std::optional<std::string> write(const std::filesystem::path& path, std::string_view contents,
                                 mode_t mode);

// Writes all of `data` to `fd`, retrying short writes and interruptions.
bool writeAll(int fd, std::string_view data);

}  // namespace atomicFile
}  // namespace tolly
