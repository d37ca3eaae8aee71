#pragma once

#include "core/detection/CryState.h"
#include "core/detection/DetectorHealth.h"
#include "core/detection/EpisodeCause.h"
#include "core/model/UUID.h"
#include "server/watch/WatcherState.h"

namespace tolly {

// A change a CameraWatcher reports; the server forwards it unchanged to the
// alert center. Only the fields of its kind are meaningful. Plain value.
struct WatcherEvent {
  enum class Kind {
    state,              // The derived state changed: `state`.
    cryEpisodeStarted,  // The detector opened an episode: `cause`.
    cry,                // Crying started, ended, changed cause or was refreshed: `cry`.
    detector,           // The detector's health changed: `detector`.
  };

  UUID cameraID;
  Kind kind = Kind::state;
  double at = 0;  // Clock seconds.
  WatcherState state;
  EpisodeCause cause = EpisodeCause::cry;
  CryState cry;
  DetectorHealth detector;

  static WatcherEvent ofState(UUID id, WatcherState state, double at) {
    WatcherEvent e;
    e.cameraID = id;
    e.kind = Kind::state;
    e.at = at;
    e.state = std::move(state);
    return e;
  }
  static WatcherEvent ofCryEpisodeStarted(UUID id, double at, EpisodeCause cause) {
    WatcherEvent e;
    e.cameraID = id;
    e.kind = Kind::cryEpisodeStarted;
    e.at = at;
    e.cause = cause;
    return e;
  }
  static WatcherEvent ofCry(UUID id, CryState cry, double at) {
    WatcherEvent e;
    e.cameraID = id;
    e.kind = Kind::cry;
    e.at = at;
    e.cry = cry;
    return e;
  }
  static WatcherEvent ofDetector(UUID id, DetectorHealth health, double at) {
    WatcherEvent e;
    e.cameraID = id;
    e.kind = Kind::detector;
    e.at = at;
    e.detector = std::move(health);
    return e;
  }

  friend bool operator==(const WatcherEvent&, const WatcherEvent&) = default;
};

}  // namespace tolly
