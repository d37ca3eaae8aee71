#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolly {

// The phone API's TCP listener. It binds every interface (or one address),
// accepts connections on its own strand ("tollymac.http") and, until request
// handling is in place, closes each accepted connection at once.
class HTTPServer {
public:
  struct Options {
    std::uint16_t port = 0;  // 0: the system chooses.
    std::optional<std::string> bindAddress;  // Absent: every interface.
    std::optional<std::string> bonjourName;
    std::string bonjourType = "_tolly._tcp";
  };

  HTTPServer(asio::io_context& context, Options options);
  ~HTTPServer();  // Closes the listener if still open.

  // Binds and listens; returns the bound port. Throws std::system_error with
  // the reason when the port cannot be taken.
  asio::awaitable<std::uint16_t> start();
  // Closes the listener; done when it returns. Any thread.
  asio::awaitable<void> stop();

  std::uint16_t port() const;
  bool bonjourAdvertised() const;

private:
  struct Listener;  // Shared with the accept loop, which may outlive a stop.

  const Options options_;
  std::shared_ptr<Listener> listener_;
  mutable std::mutex stateLock_;  // Guards the fields below.
  std::uint16_t port_ = 0;
  bool bonjourAdvertised_ = false;
};

}  // namespace tolly
