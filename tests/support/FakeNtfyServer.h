#pragma once

// The stand-in ntfy server (tools/fake-ntfy): plain HTTP on a loopback
// port, answering what the test queues and recording every request.
//
// Owned and driven by one test thread; every wait is bounded. The server
// ends when this object closes its input.

#include "support/ChildProcess.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolly::test {

class FakeNtfyServer {
public:
  // Throws std::runtime_error when the server does not get ready in time.
  FakeNtfyServer();
  ~FakeNtfyServer();

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& topic) const;

  // The next request not yet answered gets `how`: "<status>",
  // "429 <retry-after seconds>" or "hang". Others get 200.
  void answerNext(const std::string& how);

  // The requests received since the last call, oldest first ("path",
  // "headers", "body" (parsed when JSON), "answer", "at": CLOCK_MONOTONIC
  // seconds when it arrived).
  std::vector<nlohmann::json> requests();

private:
  std::unique_ptr<ChildProcess> server_;
  std::uint16_t port_ = 0;
};

}  // namespace tolly::test
