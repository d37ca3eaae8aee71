#include "server/alerts/ProviderToken.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

namespace tolly {

ProviderToken::ProviderToken(ES256Key key, std::string keyID, std::string teamID, WallClock now)
    : key_(std::move(key)),
      keyID_(std::move(keyID)),
      teamID_(std::move(teamID)),
      now_(now ? std::move(now) : WallClock(systemWallNow)) {}

std::string ProviderToken::base64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  out.erase(std::remove(out.begin(), out.end(), '='), out.end());
  return out;
}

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
  const std::string input = base64url(header) + "." + base64url(claims);
  const auto signature = key_.sign(input);
  if (!signature) {
    cached_.reset();
    return input + ".";
  }
  std::string token = input + "." + base64url(*signature);
  cached_ = Cached{token, t};
  return token;
}

void ProviderToken::discard(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (cached_ && cached_->token == token) cached_.reset();
}

}  // namespace tolly
