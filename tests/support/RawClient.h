#pragma once

// A blocking TCP client for tests of the HTTP server: sends raw bytes, reads
// what comes back. Every wait is bounded; a failed connect throws.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolly::test {

class RawClient {
public:
  // Connects to `host`:`port`, from `localAddress` when given (any 127.x
  // address is this machine's loopback, so tests can play several peers).
  RawClient(const std::string& host, std::uint16_t port, const std::string& localAddress = "");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the peer no longer takes bytes (reset).
  bool send(std::string_view bytes);
  void shutdownSending();

  // Everything until the server closes (or `limit` passes). `reset` tells
  // whether the connection ended in a reset rather than an orderly close.
  struct Reply {
    std::string bytes;
    bool closed = false;  // Orderly end seen.
    bool reset = false;
  };
  Reply readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until `bytes` holds `marker` (or the limit passes).
  std::string readUntil(std::string_view marker,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether bytes or an end are waiting within `wait`.
  bool readable(std::chrono::milliseconds wait);

  // The status code of a response ("HTTP/1.1 408 ..." gives 408); 0 if none.
  static int status(std::string_view response);
  // The body after the blank line.
  static std::string body(std::string_view response);

private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace tolly::test
