#pragma once

#include "core/model/TollyClock.h"
#include "server/alerts/DesktopNotifier.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tolly {

// The headless face's desktop notifications: one
// `notify-send -a "Tolly Mac" -u critical -h string:sound-name:SOUND -- TITLE BODY`
// child per alert, reaped. Critical, so a full-screen or busy desktop does
// not hide a cry; with the sound theme's alarm, so it is heard. The body is
// escaped for services that read it as markup (notify-send cannot ask).
// Each cause of failure is logged once until a notification gets through.
class NotifySendNotifier final : public DesktopNotifier {
public:
  struct Options {
    std::string program = "notify-send";
    double timeLimit = 10;  // Seconds; a hung session bus must not hold alerts up.
    // The session bus to show on. Absent: the hub's own.
    std::optional<std::string> sessionBus;
  };

  NotifySendNotifier(std::shared_ptr<TollyClock> clock, Options options);
  explicit NotifySendNotifier(std::shared_ptr<TollyClock> clock)
      : NotifySendNotifier(std::move(clock), Options{}) {}

  std::optional<std::string> problem() const override;
  asio::awaitable<void> show(Alert alert) override;
  std::optional<std::string> lastFailure() const override;

  // The arguments after the program: exactly what the child gets.
  static std::vector<std::string> arguments(const Alert& alert);

private:
  void noteFailure(const std::string& cause);

  const std::shared_ptr<TollyClock> clock_;
  const Options options_;
  mutable std::mutex lock_;        // Guards the fields below.
  std::set<std::string> logged_;  // Causes logged since the last success.
  std::optional<std::string> lastFailure_;
};

}  // namespace tolly
