/*
 * Turns a connection's track, packet, decode-failure and decoded-PCM events into one AudioHealth
 * verdict. connectionOpened resets all state and stamps when the track became known. The event
 * methods stamp times read from the clock and count decode errors since the last good decode.
 * health() then checks, in a fixed order, for an unknown track, no track, no packets, repeated
 * decode errors, packets without PCM and sustained quiet, and returns the first that applies.
 */
#include "core/audio/AudioHealthTracker.h"

namespace tolly {

const char* caseName(AudioHealth::Kind kind) {
  switch (kind) {
    case AudioHealth::Kind::unknown: return "unknown";
    case AudioHealth::Kind::noTrack: return "noTrack";
    case AudioHealth::Kind::noPackets: return "noPackets";
    case AudioHealth::Kind::decodeFailing: return "decodeFailing";
    case AudioHealth::Kind::silent: return "silent";
    case AudioHealth::Kind::ok: return "ok";
  }
  return "unknown";
}

std::string describe(const AudioHealth& health) {
  std::string text = caseName(health.kind);
  // Only decodeFailing carries a message; every other kind renders as its name alone.
  if (health.kind == AudioHealth::Kind::decodeFailing) text += " (" + health.message + ")";
  return text;
}

void AudioHealthTracker::connectionOpened(bool hasAudioTrack) {
  *this = AudioHealthTracker(policy_, *clock_);
  trackKnown_ = true;
  hasTrack_ = hasAudioTrack;
  trackSince_ = clock_->now();
}

void AudioHealthTracker::packetReceived() {
  const double now = clock_->now();
  lastPacketAt_ = now;
  if (!firstPacketAt_) firstPacketAt_ = now;
}

void AudioHealthTracker::decodeFailed(std::string message) {
  ++errorsSincePCM_;
  lastError_ = std::move(message);
}

void AudioHealthTracker::pcmDecoded(float peakDB) {
  const double now = clock_->now();
  lastPCMAt_ = now;
  // A good decode ends the failure streak, so decodeErrorsToFail counts consecutive failures only.
  errorsSincePCM_ = 0;
  if (peakDB < policy_.silenceThresholdDB) {
    // Keeps the start of the quiet run; any decode at or above the threshold clears it, so silence
    // must be unbroken.
    if (!quietSince_) quietSince_ = now;
  } else {
    quietSince_.reset();
  }
}

AudioHealth AudioHealthTracker::health() const {
  using Kind = AudioHealth::Kind;
  const double now = clock_->now();
  if (!trackKnown_) return {Kind::unknown, {}};
  if (!hasTrack_) return {Kind::noTrack, {}};
  // With no packet yet, the wait counts from connectionOpened: with noPacketsAfter 5, a track
  // opened at t=10 with no packets reads noPackets once now passes 15.
  if (now - lastPacketAt_.value_or(trackSince_) > policy_.noPacketsAfter) return {Kind::noPackets, {}};
  if (errorsSincePCM_ >= policy_.decodeErrorsToFail) {
    return AudioHealth::decodeFailing(lastError_.value_or("decode errors"));
  }
  if (!lastPCMAt_ && !firstPacketAt_) return {Kind::unknown, {}};
  // Packets arriving but no PCM for noPCMAfter since the last PCM (or since the first packet if
  // none) reads as decodeFailing even when no errors were counted.
  if (firstPacketAt_ && now - lastPCMAt_.value_or(*firstPacketAt_) > policy_.noPCMAfter) {
    return AudioHealth::decodeFailing(lastError_.value_or("no sound decoded"));
  }
  if (!lastPCMAt_) return {Kind::unknown, {}};
  // Quiet since t=100 with silenceWindow 30 reads silent from t=130 on.
  if (quietSince_ && now - *quietSince_ >= policy_.silenceWindow) return {Kind::silent, {}};
  return {Kind::ok, {}};
}

}  // namespace tolly
