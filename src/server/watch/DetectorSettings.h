#pragma once

#include <memory>
#include <mutex>

namespace tolly {

// The switch deciding whether a talking child opens an episode like a crying
// one. One per server, shared with every detector adapter it makes; the tray
// face writes it from its "Alert when they talk" preference, and adapters
// read it at each chunk, so a change takes effect with the next audio of
// every camera. Any thread.
class DetectorSettings {
public:
  explicit DetectorSettings(bool voiceOpensEpisode = true) : voiceOpensEpisode_(voiceOpensEpisode) {}

  bool voiceOpensEpisode() const;
  void setVoiceOpensEpisode(bool on);

private:
  mutable std::mutex mutex_;  // Guards the field below.
  bool voiceOpensEpisode_;
};

}  // namespace tolly
