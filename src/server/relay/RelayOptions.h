#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolly {

// How the hub runs its RTSP relay child process.
struct RelayOptions {
  bool enabled = true;
  std::uint16_t rtspPort = 8096;
  std::uint16_t apiPort = 8097;
  std::optional<std::filesystem::path> binary;  // Explicit relay program.
  // Where phones reach the relay: absent, every interface; a hub told to
  // listen on one address keeps its relay there too.
  std::optional<std::string> bindAddress;
  // The first of the UDP ports browsers' live sessions take (the bundled
  // relay takes 64 from here), on the bind address too.
  std::uint16_t webrtcFirstUDPPort = 8189;
  double minBackoff = 1;
  double maxBackoff = 60;
  double healthyResetAfter = 60;
  double probeInterval = 3;
  int probeFailuresBeforeDown = 3;
  double stableBeforeReuse = 5;

  // Where the hub's own watchers read the relay: where it listens.
  std::string readHost() const { return bindAddress.value_or("127.0.0.1"); }

  friend bool operator==(const RelayOptions&, const RelayOptions&) = default;
};

}  // namespace tolly
