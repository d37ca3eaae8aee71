#pragma once

#include "server/alerts/HTTPTransport.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolly {

// HTTPS requests over HTTP/2 with libcurl: one multi handle, driven by one
// thread of its own ("tolly-push"), so requests to one host share a single
// multiplexed connection. Peers are always verified; an answer that did not
// come over HTTP/2 counts as a failure. No cookies, no disk cache, no
// redirects.
//
// send() may be awaited from any thread; the result is posted back to the
// awaiting coroutine's executor. The destructor stops the thread and fails
// every request still in flight.
class CurlHTTPTransport final : public HTTPTransport {
public:
  struct Options {
    // Trust anchors (a PEM file) instead of the system's; for tests.
    std::string caFile;
    // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries: requests to HOST:PORT
    // connect there instead, with HOST's name still checked against the
    // certificate. Tests point the push service's names at a loopback port.
    std::vector<std::string> connectTo;
    // Also plain "http://" URLs, and answers over HTTP/1.1: for services
    // other than the push service, which a parent may run at home.
    bool anyHTTP = false;
  };

  CurlHTTPTransport() : CurlHTTPTransport(Options{}) {}
  explicit CurlHTTPTransport(Options options);
  ~CurlHTTPTransport() override;
  CurlHTTPTransport(const CurlHTTPTransport&) = delete;
  CurlHTTPTransport& operator=(const CurlHTTPTransport&) = delete;

  // Throws Cancelled when the awaiting task is cancelled; the request is
  // then abandoned.
  asio::awaitable<Result> send(Request request) override;

  struct Job;  // One request on its way; defined in the source.

private:
  void run();  // The transport's thread.

  const Options options_;
  struct Multi;
  std::unique_ptr<Multi> multi_;  // Touched only by the thread (but wakeup).

  std::mutex mutex_;  // Guards the fields below.
  std::vector<std::shared_ptr<Job>> incoming_;
  bool stopping_ = false;

  std::thread thread_;  // Last: starts once everything above exists.
};

}  // namespace tolly
