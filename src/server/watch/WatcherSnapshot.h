#pragma once

#include "core/audio/AudioHealth.h"
#include "core/detection/DetectorHealth.h"
#include "core/detection/EpisodeCause.h"
#include "core/model/UUID.h"
#include "server/watch/WatcherState.h"

#include <optional>
#include <string>

namespace tolly {

// One watched camera at one moment, as the API, the health summary and the
// menu read it. Times are clock seconds (TollyClock::now), not dates.
struct WatcherSnapshot {
  // Classifications older than this make a watching camera "not yet listening".
  static constexpr double freshClassificationWindow = 30;

  UUID cameraID;
  std::string name;
  WatcherState state;
  AudioHealth audio;
  DetectorHealth detector;
  std::optional<double> lastFrameAt;           // Newest media; else newest audio handed to the detector.
  std::optional<double> lastClassificationAt;  // Newest classifier result.
  std::optional<double> lastCryAt;             // Newest crying report or episode start.
  bool crying = false;
  std::optional<std::string> lastError;        // Credentials already replaced by "***".
  int sourceRestarts = 0;                      // Sources replaced since the watcher was made.
  EpisodeCause cryCause = EpisodeCause::cry;   // Of the current or last cry.
  std::optional<double> episodeStartedAt;      // Only while crying.

  // Watching, with a classification at most `window` seconds old.
  bool isHealthy(double now, double window) const;
  // Whole seconds until the next attempt (rounded up, never negative) while
  // retrying; absent otherwise.
  std::optional<int> retryInSeconds(double now) const;
  // The name and a short state text, e.g. "Nursery: retrying, Timed out, next try in 5 s".
  std::string summary(double now) const;

  friend bool operator==(const WatcherSnapshot&, const WatcherSnapshot&) = default;
};

}  // namespace tolly
