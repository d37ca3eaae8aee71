#pragma once

#include "core/audio/AudioHealth.h"

#include <optional>
#include <string>

namespace tolly {

// A camera session's connection, as published.
struct ConnectionState {
  enum class Kind { connecting, live, retrying, needsLogin };

  Kind kind = Kind::connecting;
  std::string reason;        // retrying: why (scrubbed).
  double nextAttemptIn = 0;  // retrying: the back-off delay in seconds.

  static ConnectionState retrying(std::string reason, double in) {
    return {Kind::retrying, std::move(reason), in};
  }

  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

const char* caseName(ConnectionState::Kind kind);

// A camera session's state as one value.
struct CameraSnapshot {
  ConnectionState state;
  AudioHealth audio;
  std::optional<double> lastFrameAt;
  std::optional<double> lastAudioAt;
  float levelDB = -160;
  std::optional<std::pair<int, int>> videoSize;
};

}  // namespace tolly
