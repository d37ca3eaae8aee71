#pragma once

#include <string>

namespace tolly {

// Whether a camera's sound is usable for listening.
struct AudioHealth {
  enum class Kind { unknown, noTrack, noPackets, decodeFailing, silent, ok };

  Kind kind = Kind::unknown;
  std::string message;  // Only for decodeFailing.

  static AudioHealth decodeFailing(std::string why) { return {Kind::decodeFailing, std::move(why)}; }

  friend bool operator==(const AudioHealth&, const AudioHealth&) = default;
};

// The case name: "unknown", "noTrack", "noPackets", "decodeFailing", "silent", "ok".
const char* caseName(AudioHealth::Kind kind);
// The case name, with the message in parentheses for decodeFailing.
std::string describe(const AudioHealth& health);

}  // namespace tolly
