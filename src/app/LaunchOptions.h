#pragma once

#include "server/relay/RelayOptions.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

// The command line, read once by the entry.
//
// Arguments are matched exactly; an option and its value are two arguments.
// A bad value leaves the default; an option missing its value at the end is
// ignored; unknown arguments are skipped. Beyond the hub's standard options:
// --model PATH (the sound model) and --bind ADDRESS (the address the phone API
// listens on; all interfaces by default).
struct LaunchOptions {
  bool headless = false;
  std::uint16_t port = 8095;
  std::optional<std::filesystem::path> dataDir;
  bool bonjour = true;
  RelayOptions relay;
  std::optional<std::filesystem::path> model;
  std::optional<std::string> bindAddress;
  // --move-secrets-to-keyring: move the data folder's camera passwords from
  // its file to the Secret Service, then exit.
  bool moveSecretsToKeyring = false;

  LaunchOptions() = default;
  // `arguments[0]` is the program name and is skipped. `home` expands "~".
  LaunchOptions(const std::vector<std::string>& arguments, const std::filesystem::path& home);

  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

// Parses a decimal port: ASCII digits with an optional leading "+", or "-"
// followed by zeros only. Absent when empty, malformed or above 65535.
std::optional<std::uint16_t> parsePort(const std::string& text);

// "~" alone or a leading "~/" becomes the home folder.
std::filesystem::path expandTilde(const std::string& text, const std::filesystem::path& home);

}  // namespace tolly
