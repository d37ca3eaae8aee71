#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolly {

// Performs outgoing HTTPS requests for the push sender. send() may be
// awaited from several coroutines at once, from any thread; cancelling the
// awaiting task abandons its request.
class HTTPTransport {
public:
  struct Request {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // In this order.
    std::string body;
    double timeLimit = 15;  // Seconds for the whole exchange.
  };
  struct Response {
    int status = 0;
    std::string body;
    std::string retryAfter;  // The "Retry-After" header; empty without one.
  };
  // The request did not get an answer; `reason` is short, for people, and
  // never quotes the request.
  struct Failure {
    std::string reason;
  };
  using Result = std::variant<Response, Failure>;

  virtual ~HTTPTransport() = default;
  virtual asio::awaitable<Result> send(Request request) = 0;
};

}  // namespace tolly
