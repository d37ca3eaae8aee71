#pragma once

#include "core/detection/CryDetectionParams.h"
#include "core/detection/EpisodeCause.h"

#include <deque>
#include <optional>

namespace tolly {

// Turns classification windows and audio levels into episodes with a clear
// start and end. An episode opens on one very confident window, or on two
// confident windows close together, each corroborated by the room's loudness
// (voice always needs two); it stays open for `hold` after the last qualifying
// window, and loud sound may stretch that up to a cap. "Loud" is measured
// against a tracked noise floor, so it means loud for this room.
//
// A plain value with no clock and no threads: every time is on one axis the
// caller chooses, and the owner serialises every call.
class CryEpisodeTracker {
public:
  struct Event {
    enum class Kind { started, ended };
    Kind kind;
    double at;
    float confidence = 0;  // started: cry confidence of the window that opened it.

    static Event started(double at, float confidence) { return {Kind::started, at, confidence}; }
    static Event ended(double at) { return {Kind::ended, at, 0}; }
    friend bool operator==(const Event&, const Event&) = default;
  };

  struct Level {
    double t;
    float db;
    friend bool operator==(const Level&, const Level&) = default;
  };

  explicit CryEpisodeTracker(CryDetectionParams params) : params_(params) {}

  // One audio level, once per audio chunk.
  void noteLevel(float db, double t);
  // One classification window at time t (its end on the caller's axis).
  std::optional<Event> noteClassification(float confidence, float voice, double t);
  std::optional<Event> noteClassification(float confidence, double t) {
    return noteClassification(confidence, 0, t);
  }
  // Closes the open episode once t reaches its deadline; the event carries the
  // deadline, not t.
  std::optional<Event> advance(double t);
  // Closes the open episode at t.
  std::optional<Event> forceEnd(double t);

  // Loudness tests: is the room loud enough at t to believe a window.
  bool isCorroborated(float confidence, double t) const;
  bool isLevelCorroborated(double t) const;

  const CryDetectionParams& params() const { return params_; }
  void setParams(const CryDetectionParams& params) { params_ = params; }

  bool crying() const { return crying_; }
  std::optional<double> episodeStartedAt() const { return episodeStartedAt_; }
  std::optional<double> lastQualifyingAt() const { return lastQualifyingAt_; }
  std::optional<double> deadline() const { return deadline_; }
  std::optional<float> floorDB() const { return floorDB_; }
  float lastConfidence() const { return lastConfidence_; }
  float lastQualifyingConfidence() const { return lastQualifyingConfidence_; }
  int episodes() const { return episodes_; }
  EpisodeCause cause() const { return cause_; }
  std::optional<double> floorAt() const { return floorAt_; }
  std::optional<double> pendingAt() const { return pendingAt_; }
  std::optional<double> voicePendingAt() const { return voicePendingAt_; }
  const std::deque<Level>& levels() const { return levels_; }

private:
  Event open(EpisodeCause cause, float confidence, double t);
  void close();
  std::optional<Event> cryWindow(float confidence, double t);
  std::optional<Event> voiceWindow(float confidence, double t);
  // The loudest level near t, or the newest level when none is near.
  float loudnessAt(double t) const;
  bool isLoud(float level) const;

  CryDetectionParams params_;
  bool crying_ = false;
  std::optional<double> episodeStartedAt_;
  std::optional<double> lastQualifyingAt_;
  std::optional<double> deadline_;  // Present exactly while crying_.
  std::optional<float> floorDB_;
  float lastConfidence_ = 0;
  float lastQualifyingConfidence_ = 0;  // In the window's own kind (cry or voice).
  int episodes_ = 0;
  EpisodeCause cause_ = EpisodeCause::cry;
  std::optional<double> floorAt_;
  std::optional<double> pendingAt_;       // Absent while crying_.
  std::optional<double> voicePendingAt_;  // Absent while crying_.
  std::deque<Level> levels_;              // Time order; spans corroborationWindow + 0.5 s.
};

}  // namespace tolly
