#pragma once

// A phone's side of the API for whole-program tests: one blocking libcurl
// request per call, to a loopback hub, with a bounded time.

#include <optional>
#include <string>

namespace tolly::test {

class PhoneClient {
public:
  struct Reply {
    int status = 0;  // 0 when no answer came.
    std::string body;
  };

  explicit PhoneClient(std::string base) : base_(std::move(base)) {}  // "http://127.0.0.1:PORT"

  // `token`, when given, goes in "Authorization: Bearer"; a body is sent as JSON.
  Reply send(const std::string& method, const std::string& path, const std::string& body = "",
             const std::optional<std::string>& token = std::nullopt) const;

private:
  std::string base_;
};

}  // namespace tolly::test
