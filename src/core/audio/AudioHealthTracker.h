/*
 * Declares the thresholds an audio health verdict is judged by and the tracker that keeps the
 * event stamps. Durations are in the units of the clock's now(), and the tracker holds only
 * values, so it can be reset by assignment.
 */
#pragma once

#include "core/audio/AudioHealth.h"
#include "core/model/TollyClock.h"

#include <optional>
#include <string>

namespace tolly {

// Thresholds health() compares against: the duration fields against clock differences,
// silenceThresholdDB against each decode's peak, and decodeErrorsToFail against consecutive
// failures.
struct AudioHealthPolicy {
  double noPacketsAfter = 5;
  double silenceWindow = 30;
  float silenceThresholdDB = -85;
  int decodeErrorsToFail = 5;
  double noPCMAfter = 5;

  friend bool operator==(const AudioHealthPolicy&, const AudioHealthPolicy&) = default;
};

// Judges a camera's sound from packet, decode and loudness events. A plain
// value: its owner serialises every call.
class AudioHealthTracker {
public:
  AudioHealthTracker(AudioHealthPolicy policy, const TollyClock& clock)
      : policy_(policy), clock_(&clock) {}

  void connectionOpened(bool hasAudioTrack);
  void packetReceived();
  void decodeFailed(std::string message);
  void pcmDecoded(float peakDB);
  AudioHealth health() const;

private:
  AudioHealthPolicy policy_;
  // A pointer rather than a reference keeps the class assignable, which connectionOpened needs to
  // reset *this; the clock must outlive the tracker.
  const TollyClock* clock_;
  bool trackKnown_ = false;
  bool hasTrack_ = false;
  double trackSince_ = 0;
  std::optional<double> lastPacketAt_;
  std::optional<double> firstPacketAt_;
  std::optional<double> lastPCMAt_;
  // Reset to 0 by each pcmDecoded call.
  int errorsSincePCM_ = 0;
  std::optional<std::string> lastError_;
  std::optional<double> quietSince_;
};

}  // namespace tolly
