#pragma once

#include "server/http/HTTPRequestHead.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolly {

// A strict, incremental HTTP/1.1 request parser for one request per
// connection: one head, then a body of known length. Anything odd is refused
// early with a status and the message the client reads. A plain value, one
// per connection, used on the HTTP server's strand; never reused.
//
// Memory: the parser keeps at most the head (16388 bytes searched) plus the
// declared body; bytes beyond what the request can use are not kept.
class HTTPParser {
public:
  static constexpr std::size_t maxHeaderBytes = 16384;
  static constexpr std::size_t maxBodyBytes = 65536;
  static constexpr std::size_t maxHeaders = 64;
  static constexpr std::size_t maxTargetLength = 2048;

  struct Head {  // The head has just parsed; reported once.
    HTTPRequestHead head;
    friend bool operator==(const Head&, const Head&) = default;
  };
  struct Complete {  // The whole request has arrived.
    HTTPRequestHead head;
    std::string body;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  struct Failure {  // Refused: becomes the error response.
    int status;
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  struct NeedMore {
    friend bool operator==(const NeedMore&, const NeedMore&) = default;
  };
  using Step = std::variant<Head, Complete, Failure, NeedMore>;

  // Appends `data` and reports where the request stands. After Head, feed an
  // empty chunk to move on; stop feeding after Failure or Complete.
  Step feed(std::string_view data);

  // The peer stopped sending before the request completed: nothing when not
  // a byte arrived, else 400 "Incomplete request".
  std::optional<Step> endOfInput() const;

  // Parses a head without its terminating blank line.
  static std::variant<HTTPRequestHead, Failure> parseHead(std::string_view text);

private:
  bool headMayStillEnd() const;

  std::string buffer_;
  std::optional<HTTPRequestHead> head_;
  std::size_t bodyStart_ = 0;
  std::size_t searched_ = 0;  // Bytes known to hold no head end; resumes the search.
  bool headReported_ = false;
};

}  // namespace tolly
