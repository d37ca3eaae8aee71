/*
 * Parses the relay pid file and tests whether an executable path names a relay program, the two
 * checks made before a leftover relay is signalled.
 */
#include "server/relay/StaleRelay.h"

#include <charconv>
#include <cstdint>

namespace tolly::StaleRelay {

std::optional<pid_t> parsePidFile(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  // The end index is never npos here, since a non-space exists; " 42\n" becomes "42".
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  // A lone "+" leaves the text empty, and "+-5" leaves "-5"; both are rejected below, the first by
  // the empty check and the second by the bound.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value <= 1) return std::nullopt;  // 0, 1 and negatives would signal groups or init.
  return static_cast<pid_t>(value);
}

bool isRelayExecutable(std::string_view executable) {
  constexpr std::string_view kDeleted = " (deleted)";
  // The strict ">" keeps a bare " (deleted)" whole; "/usr/bin/mediamtx (deleted)" becomes
  // "/usr/bin/mediamtx", then "mediamtx".
  if (executable.size() > kDeleted.size() && executable.substr(executable.size() - kDeleted.size()) == kDeleted) {
    executable.remove_suffix(kDeleted.size());
  }
  const auto slash = executable.rfind('/');
  // Without a slash the whole string is the name.
  const auto name = slash == std::string_view::npos ? executable : executable.substr(slash + 1);
  return name == "mediamtx" || name == "tolly-relay";
}

}  // namespace tolly::StaleRelay
