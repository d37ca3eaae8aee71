/*
 * Replaces any earlier cry-episode callback under the mutex, from any thread.
 */
#include "support/UnavailableCryDetector.h"

namespace tolly {

void UnavailableCryDetector::setOnCryEpisodeStarted(OnEpisodeStarted onStarted) {
  std::lock_guard lock(mutex_);
  onStarted_ = std::move(onStarted);
}

}  // namespace tolly
