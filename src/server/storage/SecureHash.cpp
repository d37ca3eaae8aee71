/*
 * Thin wrappers over OpenSSL: a SHA-256 hex digest, a comparison whose time does not depend on
 * where the inputs differ, and bytes from RAND_bytes. Each wrapper throws std::runtime_error when
 * OpenSSL reports a failure.
 */
#include "server/storage/SecureHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <algorithm>
#include <stdexcept>

namespace tolly::SecureHash {

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first, so a digest byte of 0x3a becomes "3a". A 32-byte SHA-256 digest
    // gives 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int length, so a large count is filled in chunks of at most INT_MAX
    // bytes. A count of 0 skips the loop and returns an empty vector.
    const int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    if (RAND_bytes(bytes.data() + done, chunk) != 1) {
      throw std::runtime_error("the system's secure random source failed");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return bytes;
}

}  // namespace tolly::SecureHash
