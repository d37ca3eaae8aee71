/*
 * Runs posted jobs on one named thread in posting order. The thread and its jobs share State
 * through a shared_ptr, so a detached thread keeps the mutex, queue and flags alive after the
 * owner is gone.
 */
#include "core/model/SerialThread.h"

#include <pthread.h>

namespace tolly {

SerialThread::SerialThread(std::string name) : state_(std::make_shared<State>()) {
  // pthread names hold at most 16 bytes including the terminator, hence the 15-byte cut.
  thread_ = std::thread([state = state_, name = name.substr(0, 15)] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    run(state);
  });
}

SerialThread::~SerialThread() {
  std::deque<std::function<void()>> dropped;
  bool busy;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    busy = state_->busy;
  }
  state_->wake.notify_all();
  dropped.clear();  // Outside the lock: a job's captures may do work when released.
  // Joining while a job runs could block for as long as that job does; a detached thread exits on
  // its own once the job returns and it sees stopping.
  if (busy) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

void SerialThread::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    if (state->stopping) return;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    state->busy = true;
    lock.unlock();
    job();
    job = nullptr;  // Release its captures before taking the lock again.
    lock.lock();
    state->busy = false;
  }
}

}  // namespace tolly
