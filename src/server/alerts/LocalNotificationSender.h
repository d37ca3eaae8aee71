#pragma once

#include "server/alerts/DesktopNotifier.h"
#include "server/alerts/PushSender.h"

#include <memory>
#include <string>

namespace tolly {

// Shows alerts on this computer only; its status text says why push is not
// in use, and that alerts have nowhere to show when no desktop is reachable.
class LocalNotificationSender final : public PushSender {
public:
  static constexpr const char* kNotConfigured =
      "Push not configured. Alerts show on this computer only.";

  LocalNotificationSender(std::string reason, std::shared_ptr<DesktopNotifier> desktop);

  bool isConfigured() const override { return false; }
  std::string statusText() const override;
  // One notification whatever the targets; always an empty map. The
  // notification is launched, not waited for: a slow or hung notification
  // service never holds up the next alert.
  asio::awaitable<PushOutcomes> send(Alert alert, std::vector<PushTarget> targets) override;
  // Why the desktop did not show the latest alert, until it shows one.
  std::optional<std::string> deliveryProblem() const override;

  // Why this computer cannot show alerts, when known.
  std::optional<std::string> desktopProblem() const { return desktop_->problem(); }

private:
  const std::string reason_;
  const std::shared_ptr<DesktopNotifier> desktop_;
};

}  // namespace tolly
