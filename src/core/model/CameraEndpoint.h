#pragma once

#include <optional>
#include <string>

namespace tolly {

// What it takes to open one stream: the stored URL joined with the login at
// the moment of opening. The password comes from the secret store and must
// only ever be shown through a Redactor.
struct CameraEndpoint {
  std::string url;
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> password = std::nullopt;

  friend bool operator==(const CameraEndpoint&, const CameraEndpoint&) = default;
};

}  // namespace tolly
