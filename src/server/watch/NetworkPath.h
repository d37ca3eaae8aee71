#pragma once

#include <string>
#include <vector>

namespace tolly {

// The host's network as the hub cares about it: usable or not, and the
// interfaces that carry it ("name address" entries, in a stable order).
struct NetworkPath {
  bool satisfied = false;
  std::vector<std::string> interfaces;

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// Decides when the network "came back": the first usable path, or a usable
// path whose interfaces (or their addresses: a new DHCP lease) changed.
class NetworkPathTracker {
public:
  // True when the owner should call its "network became available" handler.
  bool update(const NetworkPath& path);

private:
  bool lastSatisfied_ = false;
  std::vector<std::string> lastInterfaces_;
};

}  // namespace tolly
