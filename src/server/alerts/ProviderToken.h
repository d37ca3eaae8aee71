#pragma once

#include "core/model/WallClock.h"
#include "server/alerts/ES256Key.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolly {

// The signed token (a JWT) that authenticates the hub to the push service:
// header {"alg":"ES256","kid":…}, claims {"iss":…,"iat":…}. One token is
// reused for 40 minutes, since the service refuses providers that sign too
// often. Any thread.
class ProviderToken {
public:
  static constexpr double kReuseSeconds = 2400;

  ProviderToken(ES256Key key, std::string keyID, std::string teamID, WallClock now);

  // The token to send now: the cached one while it is younger than
  // kReuseSeconds, else a new one. A token whose signing failed has an
  // empty signature part and is not kept, so the next call tries again.
  std::string current();

  // Forgets the cached token if it is `token` (the service refused it); a
  // newer one signed meanwhile is kept.
  void discard(const std::string& token);

private:
  // Constant after construction.
  const ES256Key key_;
  const std::string keyID_;
  const std::string teamID_;
  const WallClock now_;

  std::mutex mutex_;  // Guards the cache; held while signing.
  struct Cached {
    std::string token;
    WallTime issuedAt;
  };
  std::optional<Cached> cached_;
};

}  // namespace tolly
