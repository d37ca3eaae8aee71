#include "core/detection/ClassifierWatchdog.h"

namespace tolly {

using Kind = DetectorHealth::Kind;

void ClassifierWatchdog::notePCM(double t) {
  // After a gap in the audio the classifier gets a fresh rebuildAfter: it
  // cannot be blamed for the time it was given nothing.
  if (lastPCMAt_ && t - *lastPCMAt_ > pcmGapTolerance) silentSince_ = t;
  if (!silentSince_) silentSince_ = t;
  lastPCMAt_ = t;
}

ClassifierWatchdog::Action ClassifierWatchdog::noteResult(double t) {
  silentSince_ = t;
  lastResultAt_ = t;
  erroringSince_.reset();
  if (health_.kind == Kind::ok) return Action::none();
  health_ = DetectorHealth::ok();
  return Action::recovered();
}

void ClassifierWatchdog::noteError(double t) {
  if (!erroringSince_) erroringSince_ = t;
}

ClassifierWatchdog::Action ClassifierWatchdog::noteUnavailable(const std::string& reason,
                                                               double t) {
  lastRebuildAt_ = t;
  const auto stalled = DetectorHealth::stalled(reason);
  if (health_ == stalled) return Action::none();
  health_ = stalled;
  return Action::stalled(reason);
}

ClassifierWatchdog::Action ClassifierWatchdog::startRebuild(double t) {
  health_ = DetectorHealth::restarting();
  rebuilds_ += 1;
  lastRebuildAt_ = t;
  return Action::rebuild();
}

ClassifierWatchdog::Action ClassifierWatchdog::evaluate(double t) {
  if (health_.kind == Kind::stalled) {
    // Only a result or a reset leaves a stall; meanwhile keep trying.
    if (!lastRebuildAt_) {
      lastRebuildAt_ = t;
      return Action::rebuild();
    }
    if (t - *lastRebuildAt_ >= stallAfter) {
      lastRebuildAt_ = t;
      rebuilds_ += 1;
      return Action::rebuild();
    }
    return Action::none();
  }

  const bool flowing = lastPCMAt_ && t - *lastPCMAt_ <= pcmGapTolerance && silentSince_;
  if (!flowing) return Action::none();
  const double quiet = t - *silentSince_;

  if (health_.kind == Kind::starting || health_.kind == Kind::ok) {
    const bool failing = erroringSince_ && t - *erroringSince_ >= errorGrace;
    if (quiet >= rebuildAfter || failing) return startRebuild(t);
    return Action::none();
  }
  // restarting: the silence clock keeps running from before the rebuild.
  if (quiet >= stallAfter) {
    health_ = DetectorHealth::stalled(noResultsReason);
    lastRebuildAt_ = t;
    return Action::stalled(noResultsReason);
  }
  return Action::none();
}

void ClassifierWatchdog::reset() {
  health_ = DetectorHealth::starting();
  lastPCMAt_.reset();
  silentSince_.reset();
  lastRebuildAt_.reset();
  lastResultAt_.reset();
  erroringSince_.reset();
}

}  // namespace tolly
