#pragma once

// Signing keys made for one test run, as PEM text. Never stored anywhere but
// the test's temporary folder.

#include <filesystem>
#include <string>

namespace tolly::test {

struct TestKeyPair {
  std::string privatePEM;  // Unencrypted PKCS#8, like a push key file.
  std::string publicPEM;
};

// A new key on `curve` ("P-256", "P-384") or, with "RSA", a 2048-bit RSA key.
TestKeyPair makeTestKey(const std::string& kind = "P-256");

// Writes to `pem` a self-signed certificate (P-256, for "camera") followed by
// its key, as a camera's own TLS identity; throws when openssl fails.
void writeSelfSignedCertificate(const std::filesystem::path& pem);

// `privatePEM` re-written as an encrypted PKCS#8 PEM under `password`.
std::string encryptedPEM(const std::string& privatePEM, const std::string& password);

}  // namespace tolly::test
