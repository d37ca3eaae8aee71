#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace tolly {

// A P-256 private key that makes ES256 signatures (ECDSA over SHA-256 in
// the raw 64-byte form r || s that provider tokens carry). The key material
// stays inside OpenSSL; nothing here prints it. Const members may be called
// from any thread.
class ES256Key {
public:
  // Parses an unencrypted PEM private key on the P-256 curve. Absent for
  // anything else: not PEM, another curve or algorithm, a password-protected
  // key (never prompts for the password).
  static std::optional<ES256Key> fromPEM(std::string_view pem);

  // The raw signature of `input`, checked against the public key before it
  // is returned; absent when signing failed.
  std::optional<std::string> sign(std::string_view input) const;

  // Whether `raw` (r || s, 64 bytes) is this key's signature of `input`.
  bool verify(std::string_view input, std::string_view raw) const;

private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit ES256Key(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

  std::shared_ptr<EVP_PKEY> key_;  // Immutable once parsed.
};

}  // namespace tolly
