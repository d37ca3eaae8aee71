#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolly {

// The rule for which stream addresses the hub opens: RTSP only, over TCP,
// with or without TLS. Any other scheme FFmpeg knows ("file:", "concat:",
// "pipe:", "http:") would read local files, the hub's own standard input or
// web servers as if they were cameras. Pure functions; any thread.
namespace cameraAddress {

// Absent for "rtsp://" and "rtsps://" addresses (any letter case); otherwise
// the reason the camera is not opened, as shown to the user.
std::optional<std::string> refusal(std::string_view url);

// The URL with its scheme in lower case: FFmpeg finds its RTSP demuxer only
// by "rtsp:", so "RTSP://cam/live" would otherwise not open.
std::string withLowerCaseScheme(std::string_view url);

}  // namespace cameraAddress
}  // namespace tolly
