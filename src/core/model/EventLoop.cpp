/*
 * Starts the pool of named threads that run the shared io_context, and tears it down by stopping
 * the context and joining each thread.
 */
#include "core/model/EventLoop.h"

#include <pthread.h>

namespace tolly {

// The work guard keeps run() from returning while the queue is briefly empty.
EventLoop::EventLoop(int threads, std::string name)
    : work_(asio::make_work_guard(context_)) {
  name.resize(std::min<std::size_t>(name.size(), 15));  // The kernel's limit.
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      context_.run();
    });
  }
}

EventLoop::~EventLoop() { stop(); }

void EventLoop::stop() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // An empty list makes a later stop(), such as the destructor's, do nothing.
  threads_.clear();
}

}  // namespace tolly
