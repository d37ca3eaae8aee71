#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <string>
#include <thread>
#include <vector>

namespace tolly {

using Strand = asio::strand<asio::io_context::executor_type>;

// The process's executor: one io_context run by a small pool of named threads.
// Every serial component of the hub owns a strand made here.
class EventLoop {
public:
  explicit EventLoop(int threads = 2, std::string name = "tolly.loop");
  ~EventLoop();  // stop() and join.
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return context_; }
  asio::io_context::executor_type executor() { return context_.get_executor(); }
  Strand makeStrand() { return asio::make_strand(context_); }

  // Ends the loop: pending handlers are abandoned. Any thread but the loop's own.
  void stop();

private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tolly
