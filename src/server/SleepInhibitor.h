#pragma once

#include <memory>
#include <string>

namespace tolly {

// Keeps the computer from idle sleep while the hub watches cameras. begin()
// returns a hold that lasts until it is destroyed; absent when no lock could
// be taken (the reason is logged by the implementation). Any thread; calls
// may block briefly on the system bus, so they run off the event loop.
class SleepInhibitor {
public:
  class Hold {
  public:
    virtual ~Hold() = default;
  };

  virtual ~SleepInhibitor() = default;
  virtual std::unique_ptr<Hold> begin(const std::string& why) = 0;
};

}  // namespace tolly
