#include "server/alerts/LocalNotificationSender.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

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
  const auto executor = co_await asio::this_coro::executor;
  // The notifier is shared, so it outlives the launch however long it runs.
  asio::co_spawn(
      executor,
      [desktop = desktop_, alert = std::move(alert)]() -> asio::awaitable<void> {
        auto show = desktop->show(alert);
        co_await std::move(show);
      },
      asio::detached);
  co_return PushOutcomes{};
}

std::optional<std::string> LocalNotificationSender::deliveryProblem() const {
  auto failure = desktop_->lastFailure();
  // A cause known before trying is in the status text already.
  if (!failure || failure == desktop_->problem()) return std::nullopt;
  return "the desktop notification was not shown: " + *failure;
}

}  // namespace tolly
