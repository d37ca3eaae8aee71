#pragma once

#include <memory>
#include <mutex>

namespace tolly {

// The process-wide switch deciding whether a talking child opens an episode
// like a crying one. The tray face writes it from its "Alert when they talk"
// preference; every detector adapter reads it at each chunk, so a change
// takes effect with the next audio of every camera. Any thread.
class DetectorSettings {
public:
  // Created on first use with voiceOpensEpisode on; never released.
  static const std::shared_ptr<DetectorSettings>& shared();

  explicit DetectorSettings(bool voiceOpensEpisode = true) : voiceOpensEpisode_(voiceOpensEpisode) {}

  bool voiceOpensEpisode() const;
  void setVoiceOpensEpisode(bool on);

private:
  mutable std::mutex mutex_;  // Guards the field below.
  bool voiceOpensEpisode_;
};

}  // namespace tolly
