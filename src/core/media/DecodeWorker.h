#pragma once

#include "core/media/PacketQueue.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tolly {

// A named thread that drains one PacketQueue into `handle`. The worker frees
// configure items and recycles packets after handling them.
class DecodeWorker {
public:
  using Handler = std::function<void(const DecodeWork&)>;

  DecodeWorker(std::string name, std::shared_ptr<PacketQueue> queue, Handler handle);
  ~DecodeWorker();  // join()s.
  DecodeWorker(const DecodeWorker&) = delete;
  DecodeWorker& operator=(const DecodeWorker&) = delete;

  void start();
  // Finishes the queue and waits for the thread: 10 s, then a log line, then
  // without limit, so nothing it uses is freed under it.
  void join();

  PacketQueue& queue() { return *queue_; }

private:
  void loop();

  const std::string name_;
  const std::shared_ptr<PacketQueue> queue_;
  const Handler handle_;
  std::thread thread_;
  std::mutex doneMutex_;
  std::condition_variable doneCond_;
  bool done_ = false;  // Guarded by doneMutex_.
};

}  // namespace tolly
