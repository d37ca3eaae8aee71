#pragma once

#include <cstdint>
#include <string>

namespace tolly {

// Why a camera stream could not be opened. description() is the text a
// parent sees; messages inside are already scrubbed of logins.
struct RTSPError {
  enum class Kind {
    streamInfo,
    other,
    needsLogin,
    forbidden,
    notFound,
    refused,
    unreachable,
    timedOut,
    noStreams,
    stopped,
    invalidAnswer,  // not RTSP, or more than the hub accepts
    endlessAnswer,  // kept sending without completing an answer
  };

  Kind kind = Kind::other;
  std::int32_t code = 0;  // For `other`.
  std::string message;    // For `streamInfo` and `other`.

  std::string description() const;

  friend bool operator==(const RTSPError&, const RTSPError&) = default;
};

}  // namespace tolly
