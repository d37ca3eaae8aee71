#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolly {

// A camera stream address as typed, checked, with its login taken out: the
// login belongs in the secret store and the camera record, never in a
// stored or shown URL. A plain value; any thread.
struct CameraURL {
  std::string clean;                    // The URL as typed, without user name and password.
  std::optional<std::string> username;  // Percent-decoded; absent when missing or empty.
  std::optional<std::string> password;  // Percent-decoded; absent when missing or empty.
  std::string hostPort;                 // Lower-case host, ":", port (554 by default).

  // An rtsp:// or rtsps:// URL with a host (and a port from 1 to 65535 if
  // any) of at most 1024 characters after trimming; absent otherwise.
  static std::optional<CameraURL> parse(std::string_view text);

  // Where a camera's substream is opened from: the main stream's login goes
  // into it only when it points at the same host and port as the main
  // stream, so a login is never handed to another device. Otherwise, and
  // for URLs that do not parse, `substream` is returned as it is.
  static std::string substreamSource(const std::string& main, const std::string& substream,
                                     const std::optional<std::string>& username,
                                     const std::optional<std::string>& password);

  friend bool operator==(const CameraURL&, const CameraURL&) = default;
};

}  // namespace tolly
