#pragma once

#include <string>

namespace tolly {

// One paired phone allowed to read through the relay: its device id (upper
// case) as user name, and the stored digest of its API token as password.
struct RelayReader {
  std::string user;
  std::string secretSHA256Hex;  // Lower-case hexadecimal SHA-256 of the token.

  friend bool operator==(const RelayReader&, const RelayReader&) = default;
};

}  // namespace tolly
