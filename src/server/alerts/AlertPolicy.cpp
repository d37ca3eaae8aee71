/*
 * Keeps one track per camera in a map, and turns camera, watch and cry events into the alerts a
 * parent should get. Each event method updates a single track and returns at most one alert.
 * tick() is what sends cry reminders, closes episodes that went silent and raises camera-down
 * alerts, so it must be called periodically. Events for a camera before cameraAdded (or after
 * cameraRemoved) are ignored.
 */
#include "server/alerts/AlertPolicy.h"

#include <algorithm>

namespace tolly {

void AlertPolicy::cameraAdded(const UUID& id, const std::string& name, double at) {
  // Re-adding keeps the crying and watch state, so a rename never resets an open episode or a down
  // timer.
  if (auto it = cams_.find(id); it != cams_.end()) {
    it->second.name = name;
    return;
  }
  CameraTrack track;
  track.name = name;
  track.notWatchedSince = at;  // Unwatched until it first goes live.
  cams_.emplace(id, std::move(track));
}

// Dropping the track also drops any pending reminder or down alert for it.
void AlertPolicy::cameraRemoved(const UUID& id) { cams_.erase(id); }

std::vector<Alert> AlertPolicy::watchState(const UUID& id, bool live,
                                           const std::optional<std::string>& reason, bool stalled,
                                           double at) {
  auto it = cams_.find(id);
  if (it == cams_.end()) return {};
  CameraTrack& t = it->second;
  // Going live closes the unwatched stretch and re-arms the down alert. The stall alert is
  // re-armed only once the camera is live and no longer stalled.
  if (live) {
    t.notWatchedSince.reset();
    t.downAlerted = false;
    if (!stalled) t.stallAlerted = false;
  } else {
    // The earliest time is kept, so repeated not-live reports do not restart the timer. Down at
    // 100, reported again at 250, a tick at 400 gives 400 - 100 = 300 and alerts.
    if (!t.notWatchedSince) t.notWatchedSince = at;
    if (reason) t.lastReason = reason;
  }
  // One stall alert per stall, whether or not the camera is live.
  if (stalled && !t.stallAlerted) {
    t.stallAlerted = true;
    return {Alert{Alert::Kind::classifierStalled, id, t.name, "Cry detection stopped on " + t.name,
                  "Tolly Mac is restarting it. Check on the baby if you are unsure.", at,
                  EpisodeCause::cry}};
  }
  return {};
}

std::vector<Alert> AlertPolicy::cryStarted(const UUID& id, EpisodeCause cause, double at) {
  auto it = cams_.find(id);
  if (it == cams_.end()) return {};
  CameraTrack& t = it->second;
  // max keeps the newest time even if reports arrive out of order.
  t.lastCryAt = t.lastCryAt ? std::max(*t.lastCryAt, at) : at;
  if (t.crying) {
    // Talking that turns into crying is upgraded; talking never downgrades.
    if (cause == EpisodeCause::cry) t.cause = EpisodeCause::cry;
    return {};
  }
  t.crying = true;
  t.cause = cause;
  t.lastCryAt = at;
  t.lastCryAlertAt = at;
  return {Alert{Alert::Kind::cry, id, t.name, t.name,
                cause == EpisodeCause::voice ? "Baby is talking." : "Baby is crying.", at, cause}};
}

std::vector<Alert> AlertPolicy::cryChanged(const UUID& id, bool crying, EpisodeCause cause,
                                           double at) {
  if (crying) return cryStarted(id, cause, at);
  auto it = cams_.find(id);
  if (it == cams_.end()) return {};
  // The cause is left as it was; the next cryStarted sets it afresh.
  it->second.crying = false;
  it->second.lastCryAlertAt.reset();
  it->second.lastCryAt.reset();
  return {};
}

std::vector<Alert> AlertPolicy::tick(double at) {
  std::vector<Alert> alerts;
  for (auto& [id, t] : cams_) {
    // Example: alert at 0, cry heard at 100, tick at 130. 130 - 0 >= 120 and 130 - 100 <= 120, so
    // a reminder goes out and the next one is due from 130. With the last cry at 0 and a tick at
    // 125, the episode closes silently instead.
    if (t.crying && t.lastCryAlertAt && at - *t.lastCryAlertAt >= reAlertAfter) {
      if (t.lastCryAt && at - *t.lastCryAt <= reAlertAfter) {
        t.lastCryAlertAt = at;
        alerts.push_back({Alert::Kind::stillCrying, id, t.name, t.name,
                          t.cause == EpisodeCause::voice ? "Still talking." : "Still crying.", at,
                          t.cause});
      } else {
        // Nothing heard for longer than a reminder: the episode ended unreported.
        t.crying = false;
        t.cause = EpisodeCause::cry;
        t.lastCryAlertAt.reset();
        t.lastCryAt.reset();
      }
    }
    // downAlerted limits this to one alert per unwatched stretch, until watchState sees the camera
    // live.
    if (t.notWatchedSince && !t.downAlerted && at - *t.notWatchedSince >= cameraDownAfter) {
      t.downAlerted = true;
      // Five minutes whatever the setting: the text is what parents know.
      std::string body = "No picture or sound for 5 minutes.";
      if (t.lastReason) body += " Last error: " + *t.lastReason + ".";
      body += " Tolly Mac keeps trying.";
      alerts.push_back({Alert::Kind::cameraDown, id, t.name, t.name + " is not being watched",
                        std::move(body), at, EpisodeCause::cry});
    }
  }
  // A stable sort keeps a camera's reminder ahead of its down alert, and keeps map order among
  // cameras with equal names.
  std::stable_sort(alerts.begin(), alerts.end(),
                   [](const Alert& a, const Alert& b) { return a.cameraName < b.cameraName; });
  return alerts;
}

std::optional<EpisodeCause> AlertPolicy::episodeCause(const UUID& id) const {
  const CameraTrack* t = track(id);
  if (!t || !t->crying) return std::nullopt;
  return t->cause;
}

const AlertPolicy::CameraTrack* AlertPolicy::track(const UUID& id) const {
  auto it = cams_.find(id);
  return it == cams_.end() ? nullptr : &it->second;
}

}  // namespace tolly
