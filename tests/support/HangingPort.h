#pragma once

// Ports on 127.0.0.1 that misbehave the way unreachable cameras do.

#include <cstdint>
#include <string>

namespace tolly::test {

// A port that accepts TCP connections and never answers: a wedged camera.
// Connections complete in the kernel's backlog and are never read, so no
// thread is needed; they are reset when the port is destroyed.
class HangingPort {
public:
  HangingPort();  // Throws std::runtime_error when it cannot listen.
  ~HangingPort();
  HangingPort(const HangingPort&) = delete;
  HangingPort& operator=(const HangingPort&) = delete;

  std::uint16_t port() const { return port_; }
  // rtsp://127.0.0.1:<port><path>
  std::string url(const std::string& path = "/cam") const;

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 nobody listens on: connecting is refused. Found by
// binding a free port and closing it again.
std::uint16_t closedPort();

}  // namespace tolly::test
