#include "server/alerts/LocalNotificationSender.h"

namespace tolly {

LocalNotificationSender::LocalNotificationSender(std::string reason,
                                                 std::shared_ptr<DesktopNotifier> desktop)
    : reason_(std::move(reason)), desktop_(std::move(desktop)) {}

std::string LocalNotificationSender::statusText() const {
  const auto problem = desktop_->problem();
  if (!problem) return reason_;
  // "Alerts show on this computer" would be a promise nobody keeps.
  std::string head = reason_ == kNotConfigured ? std::string("Push not configured.") : reason_;
  if (!head.empty() && head.back() != '.') head += '.';
  return head + " Alerts have nowhere to show: " + *problem + ".";
}

asio::awaitable<PushOutcomes> LocalNotificationSender::send(Alert alert, std::vector<PushTarget>) {
  auto show = desktop_->show(std::move(alert));
  co_await std::move(show);
  co_return PushOutcomes{};
}

}  // namespace tolly
