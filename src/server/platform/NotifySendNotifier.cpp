/*
 * Shows each alert by running notify-send as a time-limited child and records how that went. show
 * checks problem() first. It then builds argv from options_.program plus arguments(), adds a
 * session bus variable when one is configured, awaits runChild and turns each unsuccessful result
 * into a cause text. noteFailure keeps the latest cause and logs each distinct cause once. A
 * success clears both, so a cause that comes back later is logged again.
 */
#include "server/platform/NotifySendNotifier.h"

#include "core/diagnostics/Log.h"
#include "core/model/PrintableText.h"
#include "core/model/ValidUtf8.h"
#include "server/alerts/NotificationText.h"
#include "server/platform/ChildRun.h"
#include "server/platform/SessionBus.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace tolly {
namespace {

const Logger& notifyLog() {
  static const Logger log("com.quarnel.tollymac", "alerts");
  return log;
}

// Text the notification service accepts: UTF-8 without NUL (which would
// also cut an argument short).
std::string argumentText(std::string_view text) {
  // validUtf8 runs first; each NUL left is replaced by the UTF-8 replacement character, and the
  // search resumes where the replacement starts.
  std::string out = validUtf8(text);
  std::string::size_type at = 0;
  while ((at = out.find('\0', at)) != std::string::npos) out.replace(at, 1, "\xEF\xBF\xBD");
  return out;
}

bool onPath(const std::string& program) {
  // A name containing a slash is checked as a path itself, as exec would treat it.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  // This fallback search list is used only when PATH is unset.
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory: "/usr/bin::/bin" checks /usr/bin, ., then
    // /bin.
    if (dir.empty()) dir = ".";
    if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    // No colon means this was the last entry.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The first line of what the child wrote to standard error.
std::string firstLine(const std::string& text) {
  // Without a newline the whole text is taken.
  std::string line = text.substr(0, text.find('\n'));
  return printable(line);
}

}  // namespace

NotifySendNotifier::NotifySendNotifier(std::shared_ptr<TollyClock> clock, Options options)
    : clock_(std::move(clock)), options_(std::move(options)) {}

std::optional<std::string> NotifySendNotifier::problem() const {
  if (!onPath(options_.program)) {
    return options_.program + " is not installed (Debian package libnotify-bin)";
  }
  // With a configured bus, the hub's own session bus is not checked.
  if (options_.sessionBus) return std::nullopt;
  return sessionBusProblem();
}

std::vector<std::string> NotifySendNotifier::arguments(const Alert& alert) {
  // Title and body only as arguments after "--": a camera named "-1 Nursery"
  // is a title, not an option.
  return {"-a", "Tolly Mac", "-u", "critical", "-h",
          std::string("string:sound-name:") + alertSoundName(alert.kind), "--", argumentText(alert.title),
          markupEscaped(argumentText(alert.body))};
}

asio::awaitable<void> NotifySendNotifier::show(Alert alert) {
  if (auto why = problem()) {
    noteFailure(*why);
    co_return;
  }
  std::vector<std::string> argv{options_.program};
  for (auto& a : arguments(alert)) argv.push_back(std::move(a));
  std::vector<std::string> environment;
  // The variable is only passed when a bus is configured.
  if (options_.sessionBus) environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + *options_.sessionBus);
  auto run = runChild(std::move(argv), *clock_, options_.timeLimit, std::move(environment));
  const ChildResult result = co_await std::move(run);
  switch (result.kind) {
    case ChildResult::Kind::exited:
      // Only exit status 0 counts as shown; it clears both the failure history and the last
      // failure.
      if (result.status == 0) {
        std::lock_guard lock(lock_);
        logged_.clear();
        lastFailure_.reset();
        co_return;
      }
      noteFailure(options_.program + " failed (exit status " + std::to_string(result.status) +
                  ")" + (result.errorText.empty() ? "" : ": " + firstLine(result.errorText)));
      break;
    case ChildResult::Kind::signalled:
      noteFailure(options_.program + " was killed by signal " + std::to_string(result.status));
      break;
    case ChildResult::Kind::timedOut:
      // The limit is truncated for display: 10 shows "10 s", 2.5 shows "2 s".
      noteFailure(options_.program + " did not finish within " +
                  std::to_string(static_cast<int>(options_.timeLimit)) + " s");
      break;
    case ChildResult::Kind::notStarted:
      noteFailure("cannot start " + options_.program + ": " + result.error);
      break;
  }
}

std::optional<std::string> NotifySendNotifier::lastFailure() const {
  std::lock_guard lock(lock_);
  return lastFailure_;
}

void NotifySendNotifier::noteFailure(const std::string& cause) {
  {
    std::lock_guard lock(lock_);
    lastFailure_ = cause;
    // lastFailure_ is updated even for a repeated cause; only the log line is skipped.
    if (!logged_.insert(cause).second) return;
  }
  // Logging happens outside the lock.
  notifyLog().error("desktop notification not shown: " + cause);
}

}  // namespace tolly
