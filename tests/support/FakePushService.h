#pragma once

// The stand-in push service (tools/fake-push): HTTP/2 over TLS on a
// loopback port, with a certificate for the push service's host names that
// only this test trusts. It checks every request and provider token against
// the key id, team and public key it was given, answers what the test set
// per device token, and records the requests.
//
// Owned and driven by one test thread; every wait is bounded. The service
// ends when this object closes its input.

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolly::test {

class FakePushService {
public:
  // Why it cannot run here, or nullopt when it can.
  static std::optional<std::string> unavailableReason();

  // Throws std::runtime_error when the service does not get ready in time.
  FakePushService(const std::string& publicKeyPEM, const std::string& keyID,
                  const std::string& teamID);
  ~FakePushService();

  std::uint16_t port() const { return port_; }
  // The certificate to trust, a PEM file.
  std::string caFile() const;
  // Entries that point both push host names at this service.
  std::vector<std::string> connectTo() const;

  // How requests for `token` are answered from now on: "<status> [reason]",
  // "expired-once" or "hang". Others get 200.
  void answer(const std::string& token, const std::string& how);

  // The requests received since the last call, oldest first, as the service
  // recorded them ("path", "authority", "headers", "body", "problems",
  // "jwtHeader", "jwtClaims", "signatureBytes", "answer", "token").
  std::vector<nlohmann::json> requests();

private:
  std::string expectOk(const std::string& command);

  TempFolder folder_;
  std::unique_ptr<ChildProcess> service_;
  std::uint16_t port_ = 0;
};

}  // namespace tolly::test
