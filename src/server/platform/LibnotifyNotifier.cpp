/*
 * Shows camera alerts as desktop notifications through libnotify, keeping one notification per
 * camera that is updated in place. show checks the session bus first, then runs showNow on thread_
 * and waits for it, so libnotify and byCamera_ are touched only there. Failures go through
 * noteFailure, which keeps the latest cause and logs each distinct cause once. A successful show
 * clears both, so a cause that comes back after a recovery is logged again.
 */
#include "server/platform/LibnotifyNotifier.h"

#include "core/diagnostics/Log.h"
#include "core/model/ValidUtf8.h"
#include "server/alerts/NotificationText.h"
#include "server/platform/SessionBus.h"

#include <libnotify/notify.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <string_view>

namespace tolly {
namespace {

const Logger& notifyLog() {
  static const Logger log("com.quarnel.tollymac", "alerts");
  return log;
}

constexpr const char* kIcon = "tollymac";

// Whether the service reads bodies as markup; one that does not shows them
// as written, so escaping there would show "&amp;".
bool readsMarkup() {
  // The server's capabilities are queried on every show, so a notification service that changes is
  // followed.
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier() = default;

LibnotifyNotifier::~LibnotifyNotifier() {
  // Joined first, so no showNow still uses byCamera_ or libnotify while they are torn down.
  thread_.join();
  for (auto& [camera, notification] : byCamera_) g_object_unref(notification);
  if (notify_is_initted()) notify_uninit();
}

std::optional<std::string> LibnotifyNotifier::problem() const {
  return sessionBusProblem();
}

asio::awaitable<void> LibnotifyNotifier::show(Alert alert) {
  if (auto why = problem()) {
    noteFailure(*why);
    co_return;
  }
  auto shown = asio::co_spawn(
      thread_,
      [this, alert = std::move(alert)]() -> asio::awaitable<void> {
        showNow(alert);
        co_return;
      },
      asio::use_awaitable);
  co_await std::move(shown);
}

void LibnotifyNotifier::showNow(const Alert& alert) {
  // libnotify starts on the first show and is tried again on each show until it starts.
  if (!notify_is_initted() && !notify_init("Tolly Mac")) {
    noteFailure("libnotify could not start");
    return;
  }
  const std::string title = validUtf8(alert.title);
  const std::string body = readsMarkup() ? markupEscaped(validUtf8(alert.body)) : validUtf8(alert.body);
  // operator[] adds a null slot for a camera not yet seen. The first alert creates that camera's
  // notification, and later alerts update it.
  NotifyNotification*& notification = byCamera_[alert.cameraID.string()];
  if (!notification) {
    notification = notify_notification_new(title.c_str(), body.c_str(), kIcon);
  } else {
    // The same notification shown again replaces what the camera last said.
    notify_notification_update(notification, title.c_str(), body.c_str(), kIcon);
  }
  notify_notification_set_urgency(notification, NOTIFY_URGENCY_CRITICAL);
  notify_notification_set_timeout(notification, NOTIFY_EXPIRES_DEFAULT);
  notify_notification_set_hint(notification, "sound-name", g_variant_new_string(alertSoundName(alert.kind)));
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    noteFailure(std::string("the notification service refused: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return;
  }
  // Forgetting logged causes after a success lets a repeated failure be logged again.
  std::lock_guard lock(lock_);
  logged_.clear();
  lastFailure_.reset();
}

std::optional<std::string> LibnotifyNotifier::lastFailure() const {
  std::lock_guard lock(lock_);
  return lastFailure_;
}

void LibnotifyNotifier::noteFailure(const std::string& cause) {
  {
    std::lock_guard lock(lock_);
    lastFailure_ = cause;
    // insert fails for a cause already logged since the last success; it is still kept as
    // lastFailure_, but not logged twice.
    if (!logged_.insert(cause).second) return;
  }
  notifyLog().error("desktop notification not shown: " + cause);
}

}  // namespace tolly
