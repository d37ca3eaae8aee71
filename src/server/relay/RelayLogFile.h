#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace tolly {

// The relay's output on disk: "relay.log" (mode 0600), moved to
// "relay.log.1" once it passes 1 000 000 bytes, so two files at most.
// Lines must be scrubbed already. Failures only lose the line. Any thread.
class RelayLogFile {
public:
  static constexpr std::uintmax_t kRotateAfter = 1'000'000;

  explicit RelayLogFile(const std::filesystem::path& directory);
  void append(std::string_view line);

private:
  const std::filesystem::path current_;
  const std::filesystem::path previous_;
  std::mutex mutex_;  // One append at a time, rotation included.
};

// The line without the relay's "YYYY/MM/DD HH:MM:SS " time stamp: the level
// and the message. Other lines come back unchanged.
std::string trimLogPrefix(std::string_view line);

}  // namespace tolly
