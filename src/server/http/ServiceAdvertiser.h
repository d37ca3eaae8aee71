#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolly {

// Advertises the phone API by DNS-SD. Owned by HTTPServer; start() and
// stop() are called from its strand, never from the advertiser's own thread.
// Failures (no daemon, a lost daemon) are states, never exceptions.
class ServiceAdvertiser {
public:
  struct Service {
    std::string name;  // Instance name, e.g. "Tolly Mac on kitchen".
    std::string type;  // "_tolly._tcp".
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
  };

  struct State {
    bool advertised = false;  // The registration stands now.
    std::string serviceName;  // The name in use; differs after a collision.
    // The host name the daemon registered (e.g. "debian-2.local"), once known.
    std::optional<std::string> hostName;
    // Why nothing is advertised, for the log; empty when all is well.
    std::string problem;
  };
  // Called on the advertiser's own thread with every change; must not block.
  using Listener = std::function<void(const State&)>;

  virtual ~ServiceAdvertiser() = default;
  // Returns at once; progress arrives through `listener`.
  virtual void start(Service service, Listener listener) = 0;
  // Withdraws the service. When it returns, `listener` is no longer called.
  virtual void stop() = 0;
};

}  // namespace tolly
