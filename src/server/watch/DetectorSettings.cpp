#include "server/watch/DetectorSettings.h"

namespace tolly {

const std::shared_ptr<DetectorSettings>& DetectorSettings::shared() {
  static const auto* settings =
      new std::shared_ptr<DetectorSettings>(std::make_shared<DetectorSettings>(true));
  return *settings;
}

bool DetectorSettings::voiceOpensEpisode() const {
  std::lock_guard lock(mutex_);
  return voiceOpensEpisode_;
}

void DetectorSettings::setVoiceOpensEpisode(bool on) {
  std::lock_guard lock(mutex_);
  voiceOpensEpisode_ = on;
}

}  // namespace tolly
