/*
 * Builds the health summary from inputs read at one moment: each watcher snapshot becomes a camera
 * entry with a reason, a health flag and dates moved from the server clock to the calendar, then
 * the relay block counts which stored cameras the relay has ready. The overall status is
 * "noCameras" with no snapshots, "ok" only when every camera is healthy, else "degraded". No clock
 * is read here; all times come from HealthInputs.
 */
#include "server/api/HealthSummary.h"

#include "core/audio/AudioHealth.h"
#include "core/detection/DetectorHealth.h"

namespace tolly {
namespace {

// Seconds within which the last classification must fall; also the window handed to isHealthy.
constexpr double kHealthyWindow = 30;

// A pending keyring read outranks the watcher's own state. Returns no reason only for a watching
// camera whose last classification is at most 30 seconds old: with now 100, a result at 75 gives
// none, one at 65 gives "No cry detection results yet".
std::optional<std::string> reasonFor(const WatcherSnapshot& s, const HealthInputs& in) {
  if (in.passwordPending && in.passwordPending(s.cameraID)) {
    return "Needs password: the keyring has not answered (check for a keyring unlock dialog)";
  }
  switch (s.state.kind) {
    case WatcherState::Kind::retrying:
    case WatcherState::Kind::classifierStalled: return s.state.reason;
    case WatcherState::Kind::connecting: return "Connecting";
    case WatcherState::Kind::needsLogin: return "Camera rejected the login";
    case WatcherState::Kind::watching:
      if (s.lastClassificationAt && in.now - *s.lastClassificationAt <= kHealthyWindow) {
        return std::nullopt;
      }
      return "No cry detection results yet";
  }
  // Kinds not handled by the switch get no reason.
  return std::nullopt;
}

}  // namespace

HealthDTO buildHealth(const HealthInputs& in) {
  // Maps a server-clock time onto the calendar by its offset from now: with now 500, wallNow
  // 12:00:00 and t 470, the result is 11:59:30.
  auto date = [&](std::optional<double> t) -> std::optional<WallTime> {
    if (!t) return std::nullopt;
    return in.wallNow + std::chrono::duration_cast<WallTime::duration>(
                            std::chrono::duration<double>(*t - in.now));
  };
  // Per-camera relay fields appear only while the relay is neither off nor unavailable.
  const bool relayShown =
      in.relay.state != RelayStatus::State::off && in.relay.state != RelayStatus::State::unavailable;
  HealthDTO h;
  bool allHealthy = true;
  for (const WatcherSnapshot& s : in.snapshots) {
    CameraHealthDTO c;
    c.id = s.cameraID;
    c.name = s.name;
    c.state = std::string(s.state.code());
    c.reason = reasonFor(s, in);
    c.healthy = s.isHealthy(in.now, kHealthyWindow);
    c.lastFrameAt = date(s.lastFrameAt);
    c.lastClassificationAt = date(s.lastClassificationAt);
    c.lastCryAt = date(s.lastCryAt);
    c.lastError = s.lastError;
    c.crying = s.crying;
    c.retryInSeconds = s.retryInSeconds(in.now);
    c.audio = caseName(s.audio.kind);
    c.detector = caseName(s.detector.kind);
    c.summary = s.summary(in.now);
    if (relayShown) {
      // Relay paths are keyed by the id's lowercase text. A camera with no path reads "waiting"
      // and gets no reader count; a ready path still reads "waiting" while the relay is not
      // usable.
      const auto path = in.relay.paths.find(s.cameraID.lowerString());
      const bool ready = path != in.relay.paths.end() && path->second.ready;
      c.relay = in.relay.usable && ready ? "ready" : "waiting";
      if (path != in.relay.paths.end()) c.relayReaders = path->second.readers;
    }
    allHealthy = allHealthy && c.healthy;
    h.cameras.push_back(std::move(c));
  }
  RelayHealthDTO r;
  r.state = stateName(in.relay.state);
  r.usable = in.relay.usable;
  r.port = in.relay.rtspPort;
  r.reason = in.relay.reason;
  r.restarts = in.relay.restarts;
  r.retryInSeconds = in.relay.retryInSeconds;
  // Counted from the stored cameras, not the snapshots, so this can differ from the camera list
  // above.
  r.cameras = static_cast<int>(in.cameras.size());
  if (in.relay.usable) {
    for (const auto& camera : in.cameras) {
      const auto path = in.relay.paths.find(camera.id.lowerString());
      if (path != in.relay.paths.end() && path->second.ready) ++r.camerasReady;
    }
  }
  h.relay = r;
  // An empty camera list gives "noCameras" before health is considered, since allHealthy stays
  // true with no cameras.
  h.status = h.cameras.empty() ? "noCameras" : allHealthy ? "ok" : "degraded";
  h.pushConfigured = in.pushConfigured;
  h.push = in.push;
  h.alertChannels = in.alertChannels;
  h.deliveryProblem = in.deliveryProblem;
  h.serverVersion = "3.0.0";
  h.checkedAt = in.wallNow;
  return h;
}

}  // namespace tolly
