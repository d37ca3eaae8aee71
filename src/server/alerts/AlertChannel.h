#pragma once

#include "server/alerts/Alert.h"

#include <optional>
#include <string>

namespace tolly {

// A place alerts are copied to beside the phones and the desktop (a push
// topic, a home's message broker). It takes each alert without waiting and
// delivers it on its own time, so a slow or broken channel never holds up
// the others.
class AlertChannel {
public:
  virtual ~AlertChannel() = default;
  // Any thread; never waits and never throws.
  virtual void publish(const Alert& alert) = 0;
  // The latest delivery problem; absent while deliveries work. Any thread.
  virtual std::optional<std::string> problem() const = 0;
  // One line for status displays, such as "ntfy: on (nursery-alerts)". Any thread.
  virtual std::string statusText() const = 0;
};

}  // namespace tolly
