#include "core/audio/JitterControl.h"

#include <algorithm>

namespace tolly {

JitterControl::JitterControl(const JitterConfig& config)
    : config_(config),
      cushion_(std::clamp(config.prebufferFrames, config.minPrebufferFrames,
                          std::max(config.minPrebufferFrames, config.maxPrebufferFrames))) {}

void JitterControl::started() {
  spanPlayed_ = 0;
  spanLowest_ = kNone;
}

void JitterControl::underrun() {
  cushion_ = std::min(std::max(config_.minPrebufferFrames, config_.maxPrebufferFrames),
                      cushion_ + config_.growFrames);
  correction_ = 0;
  calmPlayed_ = 0;
  calmLowest_ = kNone;
  started();
}

std::int64_t JitterControl::played(std::int64_t frames, std::int64_t levelAfter) {
  spanPlayed_ += frames;
  calmPlayed_ += frames;
  spanLowest_ = std::min(spanLowest_, levelAfter);
  if (spanPlayed_ < config_.spanFrames) return 0;
  const std::int64_t lowest = spanLowest_;
  started();
  return endSpan(lowest);
}

std::int64_t JitterControl::endSpan(std::int64_t lowest) {
  // The lowest level of a span, not the level at any one read: a stream
  // arrives in chunks, so the level saws up and down by a chunk each time,
  // and only its low point says how close playback came to running dry.
  std::int64_t skip = 0;
  if (lowest - cushion_ > config_.maxLatencyFrames) {
    // The backlog never drained in a whole span (the sound server or the
    // machine stalled, and the camera's audio piled up): catching up at a
    // few percent would keep the parent listening to the past for many
    // seconds.
    skip = lowest - cushion_;
    lowest = cushion_;
  }
  if (lowest > cushion_ + config_.highWaterSlackFrames) correction_ = 1;
  else if (lowest < cushion_ - config_.lowWaterSlackFrames) correction_ = -1;
  else correction_ = 0;

  calmLowest_ = std::min(calmLowest_, lowest);
  if (calmPlayed_ >= config_.shrinkAfterFrames) {
    // Shrink only when even the worst moment of the calm stretch would have
    // kept some slack with the smaller cushion: a stream that needed the
    // cushion keeps it, so shrinking does not buy the next underrun.
    if (calmLowest_ - config_.shrinkFrames >= config_.lowWaterSlackFrames) {
      cushion_ = std::max(config_.minPrebufferFrames, cushion_ - config_.shrinkFrames);
    }
    calmPlayed_ = 0;
    calmLowest_ = kNone;
  }
  return skip;
}

}  // namespace tolly
