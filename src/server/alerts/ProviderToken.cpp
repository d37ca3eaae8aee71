#include "server/alerts/ProviderToken.h"

#include "core/model/Base64.h"

#include <algorithm>
#include <chrono>

namespace tolly {

ProviderToken::ProviderToken(ES256Key key, std::string keyID, std::string teamID, WallClock now)
    : key_(std::move(key)),
      keyID_(std::move(keyID)),
      teamID_(std::move(teamID)),
      now_(now ? std::move(now) : WallClock(systemWallNow)) {}

std::string ProviderToken::current() {
  std::lock_guard lock(mutex_);
  const WallTime t = now_();
  // A wall clock set back before the issue time would otherwise keep an
  // old token (with a future "iat") far beyond its age.
  if (cached_ && t >= cached_->issuedAt &&
      t - cached_->issuedAt < std::chrono::duration<double>(kReuseSeconds)) {
    return cached_->token;
  }
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Written exactly so (no spaces, this order); the identifiers go in as given.
  const std::string header = "{\"alg\":\"ES256\",\"kid\":\"" + keyID_ + "\"}";
  const std::string claims = "{\"iss\":\"" + teamID_ + "\",\"iat\":" + std::to_string(iat) + "}";
  const std::string input = base64UrlEncode(header) + "." + base64UrlEncode(claims);
  const auto signature = key_.sign(input);
  if (!signature) {
    cached_.reset();
    return input + ".";
  }
  std::string token = input + "." + base64UrlEncode(*signature);
  cached_ = Cached{token, t};
  return token;
}

void ProviderToken::discard(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (cached_ && cached_->token == token) cached_.reset();
}

}  // namespace tolly
