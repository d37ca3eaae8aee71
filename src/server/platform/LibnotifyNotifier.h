#pragma once

#include "server/alerts/DesktopNotifier.h"

#include <asio/thread_pool.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>

typedef struct _NotifyNotification NotifyNotification;

namespace tolly {

// The tray face's desktop notifications, through libnotify: critical
// urgency (a busy or full-screen desktop must not hide a cry), the sound
// theme's alarm, a body escaped for services that read markup, and one
// notification per camera, each new alert of a camera replacing its
// previous one. libnotify's calls wait on the session bus, so they run on a
// thread of their own, one at a time, never on the Qt thread or the event
// loop. Failures are logged once per cause until one gets through.
class LibnotifyNotifier final : public DesktopNotifier {
public:
  LibnotifyNotifier();
  ~LibnotifyNotifier() override;
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  std::optional<std::string> problem() const override;
  asio::awaitable<void> show(Alert alert) override;
  std::optional<std::string> lastFailure() const override;

private:
  void showNow(const Alert& alert);  // On thread_.
  void noteFailure(const std::string& cause);

  // Touched only on thread_: one notification per camera id.
  std::map<std::string, NotifyNotification*> byCamera_;
  mutable std::mutex lock_;       // Guards the fields below.
  std::set<std::string> logged_;  // Causes logged since the last success.
  std::optional<std::string> lastFailure_;
  asio::thread_pool thread_{1};   // Last: joined before the map goes.
};

}  // namespace tolly
