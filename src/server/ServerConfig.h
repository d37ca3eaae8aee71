#pragma once

#include "server/http/HostPolicy.h"
#include "server/relay/RelayOptions.h"
#include "server/watch/WatcherTuning.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolly {

// How one hub runs. Built by a face from its options; copied into the server.
struct ServerConfig {
  std::uint16_t port = 8095;
  std::filesystem::path dataDirectory;     // Default: the user's data folder + "TollyMac".
  std::optional<std::string> bonjourName;  // Absent: do not advertise.
  std::optional<std::string> bindAddress;  // Absent: every interface.
  HostPolicy hostPolicy = HostPolicy::forThisMac();  // Which Host headers the API answers.
  std::optional<std::filesystem::path> modelPath;  // The sound model, when given.
  std::filesystem::path bundledFiles;  // What came with the program; the last place for the model.
  bool watchNetwork = true;
  bool headless = false;  // No menu bar: what it would show is printed.
  WatcherTuning tuning;
  RelayOptions relay;

  // The defaults for this user and computer.
  static ServerConfig defaults();
};

// "Tolly Mac on " + the computer's name, or "Tolly Mac on Mac" without one.
std::string defaultBonjourName(const std::string& computerName);

}  // namespace tolly
