#pragma once

#include "core/model/UUID.h"

#include <optional>
#include <string>

namespace tolly {

// One camera as the relay pulls it. The password comes from the secret store
// and is only ever written into the relay's configuration file.
struct RelaySource {
  UUID id;
  std::string url;  // Main stream, without credentials.
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> substreamURL;

  friend bool operator==(const RelaySource&, const RelaySource&) = default;
};

}  // namespace tolly
