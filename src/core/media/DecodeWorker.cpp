/*
 * Runs one queue-draining thread: loop() pops each item, passes it to the handler, then recycles
 * the packet or releases the configure item, and stops once pop() yields nothing. join() finishes
 * the queue so that happens, waits on done_ with a 10-second warning, then joins the thread.
 */
#include "core/media/DecodeWorker.h"

#include "core/media/MediaLog.h"

#include <pthread.h>

#include <chrono>

namespace tolly {

DecodeWorker::DecodeWorker(std::string name, std::shared_ptr<PacketQueue> queue, Handler handle)
    : name_(std::move(name)), queue_(std::move(queue)), handle_(std::move(handle)) {}

DecodeWorker::~DecodeWorker() { join(); }

void DecodeWorker::start() {
  // A second start() is ignored while a thread exists.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { loop(); });
}

void DecodeWorker::loop() {
  // Thread names on Linux hold at most 15 characters plus the terminator, hence the cut.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  while (auto item = queue_->pop()) {
    handle_(*item);
    if (auto* packet = std::get_if<AVPacket*>(&*item)) {
      queue_->recycle(*packet);
    } else {
      release(std::get<DecodeConfigure>(*item));
    }
  }
  std::lock_guard lock(doneMutex_);
  done_ = true;
  doneCond_.notify_all();
}

void DecodeWorker::join() {
  // The queue is finished even when no thread was started, so later pushes and pops see it closed.
  queue_->finish();
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(doneMutex_);
    // A bounded wait on a real thread's exit; not a timing rule of the hub.
    if (!doneCond_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; })) {
      mediaLog::log("decode worker " + (name_.empty() ? std::string("?") : name_) +
                    " did not exit in 10 s; still waiting");
    }
  }
  thread_.join();
}

}  // namespace tolly
