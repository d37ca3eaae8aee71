#pragma once

#include <functional>

namespace tolly {

// Calls back when the host's network becomes usable again or its interfaces
// change. start() once; stop() before destruction. The handler runs on the
// monitor's own strand ("tollymac.network").
class NetworkMonitor {
public:
  virtual ~NetworkMonitor() = default;
  virtual void start(std::function<void()> onSatisfied) = 0;
  virtual void stop() = 0;
};

}  // namespace tolly
