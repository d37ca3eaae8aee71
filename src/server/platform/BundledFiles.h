#pragma once

#include <filesystem>

namespace tolly {

// The folder of files that come with the program (the sound model). A
// program run from the build tree it was built in uses the source tree's
// models/, so a fresh clone listens without installing anything; any other
// uses share/tollymac beside its own folder: /usr/share/tollymac for
// /usr/bin/tollymac, ~/.local/share/tollymac for ~/.local/bin/tollymac.
// Empty when the program's own path cannot be read.
std::filesystem::path bundledFilesFolder();

// The rule above for the program at `program`, built from `sourceTree` into
// `buildTree` (all absolute).
std::filesystem::path bundledFilesFolder(const std::filesystem::path& program,
                                         const std::filesystem::path& sourceTree,
                                         const std::filesystem::path& buildTree);

}  // namespace tolly
