/*
 * Builds the ordered list of places where the relay program may be, and picks the first one that
 * can run. candidates() only joins paths and touches no file; locate() tests each entry on disk in
 * that order.
 */
#include "server/relay/RelayBinary.h"

#include <unistd.h>

namespace tolly::RelayBinary {

std::vector<std::filesystem::path> candidates(const Places& places) {
  std::vector<std::filesystem::path> out;
  if (places.explicitBinary) out.push_back(*places.explicitBinary);
  if (places.environment && !places.environment->empty()) out.emplace_back(*places.environment);
  // The hub's folder is computed once and used twice: for "mediamtx" near the start of the list
  // and for "tolly-relay" near the end.
  const auto beside = places.executable ? std::optional(places.executable->parent_path()) : std::nullopt;
  if (beside) out.push_back(*beside / "mediamtx");
  out.push_back(places.dataDirectory / "mediamtx");
  out.emplace_back("/usr/local/bin/mediamtx");
  out.emplace_back("/usr/bin/mediamtx");
  if (beside) out.push_back(*beside / "tolly-relay");
  if (places.installFolder) out.push_back(*places.installFolder / "tolly-relay");
  return out;
}

std::optional<std::filesystem::path> locate(const Places& places) {
  for (const auto& candidate : candidates(places)) {
    std::error_code ec;
    // The error_code keeps missing paths from throwing. A path that is absent, is a directory, or
    // lacks execute permission for this process is skipped.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace tolly::RelayBinary
