#pragma once

#include <string>

namespace tolly {

// Where alerts leave the hub: phones through a push service, or this
// computer's desktop. Delivery is added with the alert center.
class PushSender {
public:
  virtual ~PushSender() = default;
  virtual bool isConfigured() const = 0;    // Can reach phones.
  virtual std::string statusText() const = 0;  // One line for status displays.
};

}  // namespace tolly
