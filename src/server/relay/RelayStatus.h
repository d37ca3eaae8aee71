#pragma once

#include "core/media/ConnectionState.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

struct RelayPathStatus {
  // Why the relay cannot pull a path's camera, as the relay reports it.
  // `kind` is "login" (the camera refused the login), "notFound",
  // "timedOut", "connect", "config" (the relay refused the path's entry)
  // or "other".
  struct SourceError {
    std::string kind;
    std::string text;
    friend bool operator==(const SourceError&, const SourceError&) = default;
  };

  std::string name;
  bool ready = false;
  int readers = 0;
  std::optional<SourceError> sourceError = std::nullopt;
  friend bool operator==(const RelayPathStatus&, const RelayPathStatus&) = default;
};

// One answer of the relay's path list.
struct RelayListing {
  std::vector<RelayPathStatus> paths;
  // Why the relay refused its newest configuration file, when it did.
  std::optional<std::string> configError;
  friend bool operator==(const RelayListing&, const RelayListing&) = default;
};

// The relay as the hub sees it.
struct RelayStatus {
  enum class State { off, unavailable, starting, running, restarting };

  State state = State::off;
  std::optional<std::string> reason;
  int restarts = 0;
  std::optional<std::int32_t> pid;
  bool usable = false;
  std::map<std::string, RelayPathStatus> paths;
  std::uint16_t rtspPort = 8096;
  std::optional<int> retryInSeconds;

  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

const char* stateName(RelayStatus::State state);

// The connection state a watcher reading the camera through the relay shows
// for the camera's own failure there, in the words it would use reading the
// camera itself: a refused login is "needs login", the rest "retrying" with
// the text of the same failure; `retryIn` is the reader's next attempt.
ConnectionState cameraConnectionBehind(const RelayPathStatus::SourceError& error, double retryIn);

}  // namespace tolly
