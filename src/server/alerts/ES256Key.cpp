/*
 * Wraps an OpenSSL EVP_PKEY restricted to the P-256 curve. fromPEM parses and checks the key.
 * sign() produces OpenSSL's DER signature, unpacks it into fixed-width raw r || s, and checks it
 * with verify() before returning it. verify() rebuilds DER from the raw halves and asks OpenSSL to
 * check it. Each failure path clears the OpenSSL error queue, so later OpenSSL calls on the thread
 * start clean.
 */
#include "server/alerts/ES256Key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <vector>

namespace tolly {
namespace {

// A raw signature is therefore 64 bytes.
constexpr std::size_t kHalf = 32;  // Bytes of r and of s on P-256.

// Refuses instead of asking: OpenSSL's default would prompt on the terminal.
int noPassword(char*, int, int, void*) { return -1; }

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// The key must be EC, and its group name must be "prime256v1", OpenSSL's name for P-256. A name
// that cannot be fetched into the 64-byte buffer refuses the key.
bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  return std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

void ES256Key::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::optional<ES256Key> ES256Key::fromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::nullopt;
  // The noPassword callback makes an encrypted key fail to load instead of prompting.
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr);
  BIO_free(bio);
  // The queue would otherwise carry this failure into the next OpenSSL user.
  ERR_clear_error();
  if (!raw) return std::nullopt;
  // Taking ownership before the curve check means a key on the wrong curve is still freed.
  std::shared_ptr<EVP_PKEY> key(raw, Free{});
  if (!isP256(raw)) return std::nullopt;
  return ES256Key(std::move(key));
}

std::optional<std::string> ES256Key::sign(std::string_view input) const {
  Ctx ctx(EVP_MD_CTX_new());
  std::size_t derLength = 0;
  // The first DigestSign with a null buffer only reports the largest DER length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derLength,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::vector<unsigned char> der(derLength);
  // This call writes the signature and lowers derLength to its actual size.
  if (EVP_DigestSign(ctx.get(), der.data(), &derLength,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  const unsigned char* p = der.data();
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength)));
  if (!sig) {
    ERR_clear_error();
    return std::nullopt;
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // Each half is left-padded to its full width: r or s is shorter than 32
  // bytes in about one signature of 128, and an unpadded half would shift
  // the other and break the signature.
  std::string out(2 * kHalf, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad returns -1 for a value wider than 32 bytes, which refuses the signature.
  if (BN_bn2binpad(r, bytes, kHalf) != static_cast<int>(kHalf) ||
      BN_bn2binpad(s, bytes + kHalf, kHalf) != static_cast<int>(kHalf)) {
    return std::nullopt;
  }
  // A signature that does not verify is never handed out.
  if (!verify(input, out)) return std::nullopt;
  return out;
}

bool ES256Key::verify(std::string_view input, std::string_view raw) const {
  if (raw.size() != 2 * kHalf) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes, kHalf, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + kHalf, kHalf, nullptr);
  // On success set0 takes ownership of r and s. On failure they are freed here, and BN_free
  // accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  // i2d allocates `der`, which is released with OPENSSL_free after the check.
  const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLength <= 0) {
    ERR_clear_error();
    return false;
  }
  Ctx ctx(EVP_MD_CTX_new());
  const bool ok = ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLength),
                                   reinterpret_cast<const unsigned char*>(input.data()),
                                   input.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

}  // namespace tolly
