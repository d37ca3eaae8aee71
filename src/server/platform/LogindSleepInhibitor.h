#pragma once

#include "server/SleepInhibitor.h"

#include <mutex>
#include <optional>
#include <string>

namespace tolly {

// A logind inhibitor lock: Inhibit("idle:sleep", "Tolly Mac", why, "block")
// on the system bus (or on `busAddress`, for tests). The lock is the file
// descriptor logind hands back; closing it releases the lock. When logind
// cannot be reached this is logged once and the hub carries on unlocked.
class LogindSleepInhibitor final : public SleepInhibitor {
public:
  explicit LogindSleepInhibitor(std::optional<std::string> busAddress = std::nullopt);

  std::unique_ptr<Hold> begin(const std::string& why) override;

private:
  const std::optional<std::string> busAddress_;
  std::mutex mutex_;  // Guards loggedFailure_.
  bool loggedFailure_ = false;
};

}  // namespace tolly
