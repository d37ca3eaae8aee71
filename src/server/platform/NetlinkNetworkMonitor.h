#pragma once

#include "server/watch/NetworkMonitor.h"
#include "server/watch/NetworkPath.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include <memory>

struct sockaddr;

namespace tolly {

// Follows link and address changes through an rtnetlink socket and reads the
// interfaces with getifaddrs after each burst of changes. Usable = a
// non-loopback interface that is up and running with a routable address.
class NetlinkNetworkMonitor final : public NetworkMonitor {
public:
  explicit NetlinkNetworkMonitor(asio::io_context& context);
  ~NetlinkNetworkMonitor() override;

  void start(std::function<void()> onSatisfied) override;
  void stop() override;

  // The host's current path (any thread).
  static NetworkPath currentPath();
  // IPv4 or IPv6, and neither link-local, loopback nor unspecified.
  static bool isRoutable(const sockaddr* address);

  struct State;  // Shared with the read loop, which may outlive stop().

private:
  std::shared_ptr<State> state_;
};

}  // namespace tolly
