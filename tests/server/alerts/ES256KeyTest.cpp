/*
 * Tests that ES256Key signs in the fixed 64-byte r || s form and accepts only unencrypted P-256
 * private PEM keys. Each signature is checked two ways: independently, by rebuilding a DER ECDSA
 * signature from r and s and verifying it with OpenSSL's EVP API against the pair's public PEM,
 * and with the key's own verify. The test key pairs and the encrypted PEM come from the test
 * support helpers.
 */
#include "server/alerts/ES256Key.h"
#include "support/TestKeys.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

namespace tolly {
namespace {

// Checks a raw r || s signature with OpenSSL directly, not through the code
// under test.
bool verifiesWith(const std::string& publicPEM, const std::string& input, const std::string& raw) {
  // Only a 64-byte string splits into two 32-byte halves, so any other length fails before OpenSSL
  // is touched.
  if (raw.size() != 64) return false;
  BIO* bio = BIO_new_mem_buf(publicPEM.data(), static_cast<int>(publicPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Each half is read as a big-endian unsigned number, so the leading zero bytes of a padded r or
  // s drop out; set0 hands both numbers to sig, which frees them.
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP verification takes DER, not raw r || s; i2d allocates der, released by OPENSSL_free below.
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A PEM that did not parse leaves key null and makes the result false without using ctx.
  const bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLength),
                                   reinterpret_cast<const unsigned char*>(input.data()),
                                   input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

// About one half in 256 starts with a zero byte; written unpadded it would
// make a 63-byte signature that no service accepts. Signs until several
// such signatures were seen, so the case is always covered.
TEST(ES256KeyTest, EverySignatureIsRaw64BytesAndVerifies) {
  const auto pair = test::makeTestKey();
  const auto key = ES256Key::fromPEM(pair.privatePEM);
  ASSERT_TRUE(key);
  int padded = 0;
  int signed_ = 0;
  // Either half starts with a zero byte about once in 128 signatures, so four are expected after
  // roughly 512; 50000 only bounds the loop.
  for (; padded < 4 && signed_ < 50000; ++signed_) {
    const std::string input = "eyJhbGciOiJFUzI1NiJ9.claims-" + std::to_string(signed_);
    const auto sig = key->sign(input);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u) << "signature " << signed_;
    ASSERT_TRUE(verifiesWith(pair.publicPEM, input, *sig)) << "signature " << signed_;
    EXPECT_TRUE(key->verify(input, *sig));
    // Bytes 0 and 32 are the first bytes of r and of s.
    if ((*sig)[0] == '\0' || (*sig)[32] == '\0') ++padded;
  }
  // Fails only if the cap ran out before four padded signatures were seen.
  EXPECT_EQ(padded, 4) << "after " << signed_ << " signatures";
  const auto sig = key->sign("a");
  EXPECT_FALSE(key->verify("b", *sig));
}

TEST(ES256KeyTest, TakesOnlyUnencryptedP256PrivateKeys) {
  const auto p256 = test::makeTestKey();
  const struct {
    const char* name;
    std::string pem;
  } kRefused[] = {
      {"empty", ""},
      {"not PEM", "MHcCAQEEIB\n"},
      {"public key only", p256.publicPEM},
      {"P-384", test::makeTestKey("P-384").privatePEM},
      {"RSA", test::makeTestKey("RSA").privatePEM},
      {"password-protected", test::encryptedPEM(p256.privatePEM, "pw")},
  };
  // Each refused PEM must give an empty result; the trace names the failing case.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ES256Key::fromPEM(c.pem));
  }
  EXPECT_TRUE(ES256Key::fromPEM(p256.privatePEM));
}

}  // namespace
}  // namespace tolly
