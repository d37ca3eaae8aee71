#pragma once

#include "server/alerts/PushSender.h"

namespace tolly {

// Shows alerts on this computer only; its status text says why push is not
// in use.
class LocalNotificationSender final : public PushSender {
public:
  explicit LocalNotificationSender(std::string reason) : reason_(std::move(reason)) {}
  bool isConfigured() const override { return false; }
  std::string statusText() const override { return reason_; }

  static constexpr const char* kNotConfigured =
      "Push not configured. Alerts show on this computer only.";

private:
  const std::string reason_;
};

}  // namespace tolly
