/*
 * Checks that a stream URL uses an RTSP scheme and normalises the scheme's letter case, both
 * through one parser that takes and lower-cases the text before "://".
 */
#include "core/media/CameraAddress.h"

#include <cctype>

namespace tolly::cameraAddress {
namespace {

// The scheme, lower-cased, when `url` starts with one followed by "://".
std::optional<std::string> scheme(std::string_view url) {
  const std::size_t end = url.find("://");
  // No "://", or nothing before it (as in "://host"), means there is no scheme.
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  std::string out;
  for (const char c : url.substr(0, end)) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out.push_back(static_cast<char>(std::tolower(u)));
  }
  return out;
}

}  // namespace

std::optional<std::string> refusal(std::string_view url) {
  const auto s = scheme(url);
  // An absent scheme equals neither string, so it falls through to the refusal.
  if (s == "rtsp" || s == "rtsps") return std::nullopt;
  return "Not an RTSP address: only rtsp:// and rtsps:// cameras are watched";
}

std::string withLowerCaseScheme(std::string_view url) {
  const auto s = scheme(url);
  if (!s) return std::string(url);
  return *s + std::string(url.substr(s->size()));
}

}  // namespace tolly::cameraAddress
