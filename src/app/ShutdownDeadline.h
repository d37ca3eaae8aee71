#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolly {

// Bounds the whole shutdown: once armed, if the process has not finished
// stopping within the limit (a camera stuck in a call that ignores its
// interrupt, say), it says so and exits anyway with the status it was going
// to exit with. A real-time guard on a thread of its own, because the event
// loop itself may be what is stuck.
class ShutdownDeadline {
public:
  ShutdownDeadline() = default;
  ~ShutdownDeadline();  // done().
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

  // Any thread; only the first call arms it.
  void arm(double seconds, int exitStatus);
  // Shutdown finished in time.
  void done();

private:
  std::mutex mutex_;  // Guards the fields below.
  std::condition_variable cond_;
  bool armed_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tolly
