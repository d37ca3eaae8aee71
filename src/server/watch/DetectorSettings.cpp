/*
 * Both accessors lock the shared mutex, so any thread may read or write the flag.
 */
#include "server/watch/DetectorSettings.h"

namespace tolly {

bool DetectorSettings::voiceOpensEpisode() const {
  std::lock_guard lock(mutex_);
  return voiceOpensEpisode_;
}

void DetectorSettings::setVoiceOpensEpisode(bool on) {
  std::lock_guard lock(mutex_);
  voiceOpensEpisode_ = on;
}

}  // namespace tolly
