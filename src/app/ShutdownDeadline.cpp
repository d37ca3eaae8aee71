/*
 * A watchdog thread waits on the condition variable for done() until the limit passes. If the wait
 * times out, it logs, prints, and ends the process with _exit, which skips destructors and atexit
 * handlers.
 */
#include "app/ShutdownDeadline.h"

#include "app/StatusLines.h"
#include "core/diagnostics/Log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace tolly {

void ShutdownDeadline::arm(double seconds, int exitStatus) {
  std::lock_guard lock(mutex_);
  // A second arm, or an arm after done(), changes nothing.
  if (armed_ || done_) return;
  armed_ = true;
  thread_ = std::thread([this, seconds, exitStatus] {
    std::unique_lock lock(mutex_);
    // The predicate also covers a done() that came before the wait began.
    if (cond_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done_; })) return;
    const std::string line = "Tolly Mac did not stop in " +
                             std::to_string(static_cast<int>(seconds)) + " s; exiting anyway";
    Logger("com.quarnel.tollymac", "server").error(line);
    printLine(line);
    // Flushes every output stream, since _exit does not.
    std::fflush(nullptr);
    ::_exit(exitStatus);
  });
}

void ShutdownDeadline::done() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cond_.notify_all();
  // The id check keeps the watchdog thread from joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

ShutdownDeadline::~ShutdownDeadline() { done(); }

}  // namespace tolly
