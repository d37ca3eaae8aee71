/*
 * Chooses the folder of files shipped with the program from where the running executable lives: a
 * program inside the build tree gets the source tree's models folder, and any other gets
 * share/tollymac beside its own bin folder.
 */
#include "server/platform/BundledFiles.h"

#include <algorithm>
#include <system_error>

namespace tolly {
namespace {

// Whole components, so /src/build2/x is not inside /src/build.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Normalising compares by component without touching the disk: "/a/./b" and "/a/x/../b" both
  // become "/a/b".
  const auto p = path.lexically_normal(), f = folder.lexically_normal();
  auto folderEnd = f.end();
  // Example: "/src/build/" ends in an empty component; it is dropped, so "/src/build/x" still
  // counts as inside.
  if (folderEnd != f.begin() && std::prev(folderEnd)->empty()) --folderEnd;  // A trailing "/".
  // Inside when every folder component matches the path's leading ones; "/src/build2/x" fails at
  // build versus build2.
  return std::mismatch(f.begin(), folderEnd, p.begin(), p.end()).first == folderEnd;
}

}  // namespace

std::filesystem::path bundledFilesFolder(const std::filesystem::path& program,
                                         const std::filesystem::path& sourceTree,
                                         const std::filesystem::path& buildTree) {
  if (isInside(program, buildTree)) return (sourceTree / "models").lexically_normal();
  // Example: /usr/bin/tollymac gives /usr/bin/../share/tollymac, normalised to
  // /usr/share/tollymac.
  return (program.parent_path() / ".." / "share" / "tollymac").lexically_normal();
}

std::filesystem::path bundledFilesFolder() {
  std::error_code ec;
  // The file that was executed, links resolved: where it really lives.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return {};
  // The build folder is resolved like the program's own path, so a symlink in either does not
  // break the comparison; if that fails, the raw path is used.
  const auto build = std::filesystem::weakly_canonical(TOLLY_BUILD_DIR, ec);
  return bundledFilesFolder(program, TOLLY_SOURCE_DIR, ec ? std::filesystem::path(TOLLY_BUILD_DIR) : build);
}

}  // namespace tolly
