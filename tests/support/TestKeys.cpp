/*
 * Generates throwaway keys and certificates through OpenSSL. makeTestKey creates an EC or RSA key
 * and writes both halves as PEM into memory BIOs, encryptedPEM parses such a private PEM and
 * rewrites it under a password, and writeSelfSignedCertificate runs the openssl command line. The
 * unique_ptr deleters free each key and BIO on every exit path, including the throws.
 */
#include "support/TestKeys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace tolly::test {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Copies the BIO's buffered bytes out, so the text outlives the BIO.
std::string textOf(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestKeyPair makeTestKey(const std::string& kind) {
  // Any kind other than RSA is taken as a curve name; an unknown one yields no key and throws.
  PKey key(kind == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen(kind.c_str()));
  if (!key) throw std::runtime_error("cannot make a " + kind + " key");
  Bio priv(BIO_new(BIO_s_mem()));
  Bio pub(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    throw std::runtime_error("cannot write the test key");
  }
  return {textOf(priv.get()), textOf(pub.get())};
}

std::string encryptedPEM(const std::string& privatePEM, const std::string& password) {
  Bio in(BIO_new_mem_buf(privatePEM.data(), static_cast<int>(privatePEM.size())));
  PKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  Bio out(BIO_new(BIO_s_mem()));
  // The password is passed with its length, so no prompt callback is used; AES-256-CBC encrypts
  // the PKCS#8 body.
  if (!key || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), password.data(),
                                            static_cast<int>(password.size()), nullptr,
                                            nullptr) != 1) {
    throw std::runtime_error("cannot encrypt the test key");
  }
  return textOf(out.get());
}

void writeSelfSignedCertificate(const std::filesystem::path& pem) {
  const std::string key = pem.string() + ".key";
  const std::string certificate = pem.string() + ".crt";
  // Key and certificate go to sibling files named pem.key and pem.crt, then are joined certificate
  // first; -nodes leaves the key unencrypted.
  const std::string make =
      "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=camera "
      "-keyout '" + key + "' -out '" + certificate + "' 2>/dev/null && cat '" + certificate + "' '" + key + "' > '" +
      pem.string() + "'";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

}  // namespace tolly::test
