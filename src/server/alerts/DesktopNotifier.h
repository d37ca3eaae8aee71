#pragma once

#include "server/alerts/Alert.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tolly {

// Shows an alert on this computer's desktop: a notify-send child in the
// headless face, libnotify in the tray.
class DesktopNotifier {
public:
  virtual ~DesktopNotifier() = default;
  // Why nothing can be shown here, when that is known without trying (no
  // desktop session, no notification program). Absent: worth trying.
  virtual std::optional<std::string> problem() const = 0;
  // Shows the alert's title and body, with an alarm sound. Failures are
  // logged by the notifier, never thrown (but Cancelled).
  virtual asio::awaitable<void> show(Alert alert) = 0;
  // Why the latest notification was not shown; absent once one was. Any
  // thread.
  virtual std::optional<std::string> lastFailure() const { return std::nullopt; }
};

}  // namespace tolly
