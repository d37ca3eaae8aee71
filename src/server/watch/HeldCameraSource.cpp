/*
 * start publishes one retrying state carrying the held reason and delay, stop finishes both
 * broadcasts, and the audio handler is only stored.
 */
#include "server/watch/HeldCameraSource.h"

namespace tolly {

void HeldCameraSource::start() { state_.publish(ConnectionState::retrying(reason_, retryIn_)); }

void HeldCameraSource::stop() {
  state_.finish();
  audio_.finish();
}

void HeldCameraSource::setOnAudio(OnAudio onAudio) {
  std::lock_guard lock(mutex_);
  onAudio_ = std::move(onAudio);
}

}  // namespace tolly
