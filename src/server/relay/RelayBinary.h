#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

// Where the relay program is found. An installed original relay ("mediamtx")
// comes first; the bundled "tolly-relay" is the fallback. Pure apart from
// locate()'s file checks; any thread.
namespace RelayBinary {

struct Places {
  std::optional<std::filesystem::path> explicitBinary;  // The launch option.
  std::optional<std::string> environment;               // TOLLY_MEDIAMTX, when set.
  std::optional<std::filesystem::path> executable;      // The hub itself, links resolved.
  std::filesystem::path dataDirectory;
  std::optional<std::filesystem::path> installFolder;   // Where the hub's programs are installed.
};

// In order: the explicit file, TOLLY_MEDIAMTX (when not empty), "mediamtx"
// beside the hub, in the data folder, in /usr/local/bin and /usr/bin, then
// "tolly-relay" beside the hub and in the install folder.
std::vector<std::filesystem::path> candidates(const Places& places);

// The first candidate that is an executable regular file, or none.
std::optional<std::filesystem::path> locate(const Places& places);

}  // namespace RelayBinary
}  // namespace tolly
