#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolly {

// A named thread that runs posted jobs one at a time, in the order posted:
// the home of blocking calls (secret service, disk syncs) that must never run
// on an event-loop thread.
//
// Destruction drops the jobs not yet started. A job that is running then is
// left to finish on its own (the thread is detached), so a call that hangs
// for good cannot hold up shutdown; jobs must therefore own, or hold shared,
// everything they touch.
class SerialThread {
public:
  // `name` is the thread's name (at most 15 bytes are kept).
  explicit SerialThread(std::string name);
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  // Any thread. Jobs posted after destruction began are dropped.
  void post(std::function<void()> job);

private:
  struct State {
    std::mutex mutex;  // Guards the fields below.
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool busy = false;  // A job is running.
  };
  static void run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;  // Shared with the thread.
  std::thread thread_;
};

}  // namespace tolly
