/*
 * start publishes the fixed reason with a 60 s retry, stop finishes both broadcasts, and the
 * stored audio handler is never called here.
 */
#include "server/watch/UnavailableCameraSource.h"

namespace tolly {

void UnavailableCameraSource::start() { state_.publish(ConnectionState::retrying(reason, retryIn)); }

void UnavailableCameraSource::stop() {
  state_.finish();
  audio_.finish();
}

void UnavailableCameraSource::setOnAudio(OnAudio onAudio) {
  std::lock_guard lock(mutex_);
  onAudio_ = std::move(onAudio);
}

}  // namespace tolly
