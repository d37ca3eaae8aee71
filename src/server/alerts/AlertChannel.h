#pragma once

#include "core/model/CameraConfig.h"
#include "server/alerts/Alert.h"
#include "server/watch/WatcherEvent.h"

#include <optional>
#include <string>
#include <vector>

namespace tolly {

// A place alerts are copied to beside the phones and the desktop (a push
// topic, a home's message broker). The alert center is the one road to it:
// it hands on the stored cameras, each watcher event, each alert and the
// hub's health, in that order of arrival. A channel takes each without
// waiting and delivers it on its own time, so a slow or broken channel never
// holds up the others. What a channel does not show, it ignores.
class AlertChannel {
public:
  virtual ~AlertChannel() = default;
  // Any thread; never waits and never throws.
  virtual void publish(const Alert& alert) = 0;
  // Every stored camera, watched or not, at start and after each change.
  virtual void setCameras(const std::vector<CameraConfig>& /*cameras*/) {}
  // A watcher's event, before the alerts it raises.
  virtual void observe(const WatcherEvent& /*event*/) {}
  // The hub's health summary line, at start and then periodically.
  virtual void setHealth(const std::string& /*health*/) {}
  // The latest delivery problem; absent while deliveries work. Any thread.
  virtual std::optional<std::string> problem() const = 0;
  // One line for status displays, such as "ntfy: on (nursery-alerts)". Any thread.
  virtual std::string statusText() const = 0;
};

}  // namespace tolly
