/*
 * Turns audio levels and classification windows into episode events. noteLevel keeps a pruned
 * level history and a rate-limited noise floor, and may push an open episode's deadline later.
 * noteClassification sends a window down the cry or voice path, which checks nearby levels, keeps
 * a pending first window and calls open(). advance and forceEnd close the episode through close(),
 * which also clears both pending marks; pruning and gap checks assume times arrive in order.
 */
#include "core/detection/CryEpisodeTracker.h"

#include <algorithm>

namespace tolly {
namespace {

// Lets a level recorded just after a window's end corroborate it.
constexpr double kLateLevelAllowance = 0.15;
// Levels kept beyond the corroboration window.
constexpr double kLevelSlack = 0.5;
// Lower bound for incoming levels, so even a negative-infinite reading keeps the floor arithmetic
// finite.
constexpr float kLowestLevelDB = -120;

}  // namespace

void CryEpisodeTracker::noteLevel(float db, double t) {
  db = std::max(db, kLowestLevelDB);
  levels_.push_back({t, db});
  // loudnessAt looks back only corroborationWindow; the extra half second keeps levels for windows
  // whose time trails the newest level.
  const double oldest = t - params_.corroborationWindow - kLevelSlack;
  while (!levels_.empty() && levels_.front().t < oldest) levels_.pop_front();

  // Dropouts (a muted or broken stream) would drag the floor down and make
  // any ordinary sound look loud.
  if (db < params_.dropoutDB) return;

  // The first usable level sets the floor outright; after that the floor follows db at a limited
  // rate, e.g. floor -50, db -40, 2 s later, rise 1 dB/s gives -48. A time that goes backwards
  // counts as no elapsed time.
  float floor = db;
  if (floorDB_ && floorAt_) {
    const auto dt = static_cast<float>(std::max(0.0, t - *floorAt_));
    floor = *floorDB_ < db ? std::min(*floorDB_ + dt * params_.floorRiseDBPerSecond, db)
                           : std::max(*floorDB_ - dt * params_.floorFallDBPerSecond, db);
  }
  floorDB_ = floor;
  floorAt_ = t;

  // Loud sound during an episode stretches the deadline to the lesser of lastQualifyingAt + hold *
  // capFactor and t + hold, never shortening it: hold 8, capFactor 3, last window 100, t 110 gives
  // min(124, 118) = 118.
  if (crying_ && db >= floor + params_.floorMarginDB && lastQualifyingAt_ && deadline_) {
    const double cap =
        std::min(*lastQualifyingAt_ + params_.hold * params_.capFactor, t + params_.hold);
    if (*deadline_ < cap) deadline_ = cap;
  }
}

float CryEpisodeTracker::loudnessAt(double t) const {
  std::optional<float> loudest;
  for (const Level& l : levels_) {
    if (l.t >= t - params_.corroborationWindow && l.t <= t + kLateLevelAllowance) {
      loudest = loudest ? std::max(*loudest, l.db) : l.db;
    }
  }
  // Needs at least one level; both corroboration tests check for an empty history before calling
  // this.
  return loudest ? *loudest : levels_.back().db;
}

bool CryEpisodeTracker::isLoud(float level) const {
  return level >= params_.loudRoomDB || (floorDB_ && level >= *floorDB_ + params_.floorMarginDB);
}

bool CryEpisodeTracker::isCorroborated(float confidence, double t) const {
  // With no level history at all, every window counts as corroborated.
  if (levels_.empty()) return true;
  const float level = loudnessAt(t);
  // A highly confident window only needs the room not to be silent.
  if (confidence >= params_.highConfidence) return level >= params_.silenceFloorDB;
  return isLoud(level);
}

bool CryEpisodeTracker::isLevelCorroborated(double t) const {
  return levels_.empty() || isLoud(loudnessAt(t));
}

std::optional<CryEpisodeTracker::Event> CryEpisodeTracker::noteClassification(float confidence,
                                                                             float voice,
                                                                             double t) {
  lastConfidence_ = confidence;
  if (confidence >= params_.qualifyConfidence) {
    lastQualifyingConfidence_ = confidence;
    return cryWindow(confidence, t);
  }
  if (params_.voiceEnabled && voice >= params_.voiceQualifyConfidence) {
    lastQualifyingConfidence_ = voice;
    return voiceWindow(confidence, t);
  }
  return std::nullopt;
}

CryEpisodeTracker::Event CryEpisodeTracker::open(EpisodeCause cause, float confidence, double t) {
  crying_ = true;
  cause_ = cause;
  episodes_ += 1;
  episodeStartedAt_ = t;
  lastQualifyingAt_ = t;
  deadline_ = t + params_.hold;
  pendingAt_.reset();
  voicePendingAt_.reset();
  return Event::started(t, confidence);
}

std::optional<CryEpisodeTracker::Event> CryEpisodeTracker::cryWindow(float confidence, double t) {
  if (crying_) {
    cause_ = EpisodeCause::cry;
    lastQualifyingAt_ = t;
    deadline_ = std::max(*deadline_, t + params_.hold);
    return std::nullopt;
  }
  // An uncorroborated window leaves any pending mark as it was.
  if (!isCorroborated(confidence, t)) return std::nullopt;
  if (confidence >= params_.highConfidence) return open(EpisodeCause::cry, confidence, t);
  // A merely qualifying window needs a second one between minSustainGap and sustainWindow after
  // the first: with 1 and 5, pending at 10, a window at 10.5 is ignored, 12 opens, 16 instead
  // restarts the pending mark.
  if (!pendingAt_) {
    pendingAt_ = t;
    return std::nullopt;
  }
  const double gap = t - *pendingAt_;
  if (gap < params_.minSustainGap) return std::nullopt;
  if (gap > params_.sustainWindow) {
    pendingAt_ = t;
    return std::nullopt;
  }
  return open(EpisodeCause::cry, confidence, t);
}

std::optional<CryEpisodeTracker::Event> CryEpisodeTracker::voiceWindow(float confidence, double t) {
  if (crying_) {
    lastQualifyingAt_ = t;
    deadline_ = std::max(*deadline_, t + params_.hold);
    return std::nullopt;
  }
  if (!isLevelCorroborated(t)) return std::nullopt;
  // A gap beyond sustainWindow falls through and restarts the pending mark.
  if (voicePendingAt_) {
    const double gap = t - *voicePendingAt_;
    if (gap < params_.minSustainGap) return std::nullopt;
    if (gap <= params_.sustainWindow) return open(EpisodeCause::voice, confidence, t);
  }
  // Talking never opens on one window: a single "speech" guess is too common.
  voicePendingAt_ = t;
  return std::nullopt;
}

void CryEpisodeTracker::close() {
  crying_ = false;
  deadline_.reset();
  pendingAt_.reset();
  voicePendingAt_.reset();
}

std::optional<CryEpisodeTracker::Event> CryEpisodeTracker::advance(double t) {
  if (!crying_ || !deadline_ || t < *deadline_) return std::nullopt;
  const double end = *deadline_;
  close();
  return Event::ended(end);
}

std::optional<CryEpisodeTracker::Event> CryEpisodeTracker::forceEnd(double t) {
  if (!crying_) return std::nullopt;
  close();
  return Event::ended(t);
}

}  // namespace tolly
