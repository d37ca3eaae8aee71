#pragma once

#include "core/detection/CryState.h"
#include "core/detection/DetectorHealth.h"
#include "core/model/UUID.h"
#include "server/watch/WatcherState.h"

#include <variant>

namespace tolly {

// Changes a CameraWatcher reports, each at a clock time. The alert center is
// their only consumer. Plain values.

// The watcher's derived state changed.
struct WatcherStateChanged {
  UUID cameraID;
  double at = 0;
  WatcherState state;

  friend bool operator==(const WatcherStateChanged&, const WatcherStateChanged&) = default;
};

// A cry (or talking) episode opened, went on (a qualifying window once the
// refresh interval passed, or a new cause) or ended: `cry.change` says which.
// `cry` is the detector's report with its times on the clock: `lastCryAt` is
// when the watcher last heard it, `startedAt` when the episode opened.
struct CryEpisodeChanged {
  UUID cameraID;
  double at = 0;
  CryState cry;

  // An episode of `cause` that opened at `at`, as a test or a face writes it.
  static CryEpisodeChanged started(UUID id, double at, EpisodeCause cause) {
    CryState cry;
    cry.crying = true;
    cry.cause = cause;
    cry.lastCryAt = at;
    cry.change = CryState::Change::started;
    cry.startedAt = at;
    return {id, at, cry};
  }

  friend bool operator==(const CryEpisodeChanged&, const CryEpisodeChanged&) = default;
};

// The detector's health changed.
struct DetectorHealthChanged {
  UUID cameraID;
  double at = 0;
  DetectorHealth health;

  friend bool operator==(const DetectorHealthChanged&, const DetectorHealthChanged&) = default;
};

using WatcherEvent = std::variant<WatcherStateChanged, CryEpisodeChanged, DetectorHealthChanged>;

inline const UUID& cameraOf(const WatcherEvent& event) {
  return std::visit([](const auto& e) -> const UUID& { return e.cameraID; }, event);
}

inline double timeOf(const WatcherEvent& event) {
  return std::visit([](const auto& e) { return e.at; }, event);
}

}  // namespace tolly
