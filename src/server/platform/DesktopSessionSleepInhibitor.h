#pragma once

#include "server/SleepInhibitor.h"

#include <mutex>
#include <optional>
#include <string>

namespace tolly {

// Keeps the desktop session from suspending or idling while held: the
// desktop portal's Inhibit (suspend and idle) on the session bus, else the
// GNOME session manager's Inhibit. The login manager's lock alone does not
// stop a desktop's own idle suspend. The hold keeps its bus connection open
// (the session drops an inhibition whose caller left) and ends it
// explicitly when released. When neither service answers this is logged
// once and the hub carries on.
class DesktopSessionSleepInhibitor final : public SleepInhibitor {
public:
  // `busAddress`: a private bus for tests; absent: the session bus.
  explicit DesktopSessionSleepInhibitor(std::optional<std::string> busAddress = std::nullopt);

  std::unique_ptr<Hold> begin(const std::string& why) override;

private:
  const std::optional<std::string> busAddress_;
  std::mutex mutex_;  // Guards loggedFailure_.
  bool loggedFailure_ = false;
};

}  // namespace tolly
