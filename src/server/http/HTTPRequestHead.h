#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolly {

// A parsed request head, as HTTPParser fills it. A plain value.
struct HTTPRequestHead {
  std::string method;  // 1 to 10 upper-case letters, as sent.
  std::string path;    // The target before the first "?", percent-decoded.
  std::map<std::string, std::string> query;  // Decoded; a later duplicate key wins.
  // Every header line in arrival order: name lower-cased, value trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::int64_t contentLength = 0;

  // The value of the first header called `name` (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The token of an "Authorization: Bearer <token>" header.
  std::optional<std::string> bearerToken() const;
  // The path split on "/", empty pieces dropped: "/v1/cameras/" gives v1, cameras.
  std::vector<std::string> segments() const;

  friend bool operator==(const HTTPRequestHead&, const HTTPRequestHead&) = default;
};

}  // namespace tolly
