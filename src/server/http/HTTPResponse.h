#pragma once

#include "core/model/JsonText.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tolly {

// One answer of the phone API; every response closes its connection. Built
// on any thread, sent by HTTPServer.
struct HTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Names as written.
  std::string body;

  // `value` as compact JSON with sorted keys. Text that is not valid UTF-8 is
  // written with replacement characters; nothing here throws for the value.
  template <typename T>
  static HTTPResponse json(const T& value, int status = 200) {
    std::string body;
    try {
      body = escapedSlashJsonText(nlohmann::json(value));
    } catch (const std::exception&) {
      body = "{}";
    }
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  // {"error": message} with `status`.
  static HTTPResponse error(int status, const std::string& message);
  static HTTPResponse noContent();
  // The reason phrase for `status`; "Status" when it has none of its own.
  static const char* reason(int status);

  // The bytes sent on the wire. "Cache-Control: no-store" is added unless
  // the headers carry a Cache-Control of their own.
  std::string serialized() const;

  friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};

}  // namespace tolly
