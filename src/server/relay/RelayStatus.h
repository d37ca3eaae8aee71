#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tolly {

struct RelayPathStatus {
  std::string name;
  bool ready = false;
  int readers = 0;
  friend bool operator==(const RelayPathStatus&, const RelayPathStatus&) = default;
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

}  // namespace tolly
