#pragma once

#include "core/detection/yamnet/ScoreCurve.h"
#include "core/detection/yamnet/VoicePitch.h"
#include "core/detection/yamnet/YamnetCryHead.h"
#include "core/detection/yamnet/YamnetModel.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace tolly {

// Which YAMNet classes count as crying when the scores are used as they are.
enum class CryLabels {
  babyCry,           // "Baby cry, infant cry" alone.
  babyCryOrSobbing,  // The higher of it and "Crying, sobbing".
};

// Turns YAMNet's 521 sigmoid scores into the cry and voice confidences that
// the episode tracker compares with its thresholds. Those thresholds were
// chosen for a classifier whose confidences mean something else: YAMNet gives
// a crying baby a "Baby cry" score that is often well under them, and it
// hears some crying as "Speech" or as an animal.
//
// Cry evidence is the highest of the cry labels' scores, each times its
// weight, less the evidence against crying: the highest of the scores of the
// labels that say what else it is (laughter, a cough, babble, an animal,
// music, a breath sound, moaning), each times its weight. Voice evidence is the highest voice label
// score times its weight, less `voiceYieldsToCry` times the cry labels' own
// evidence (before what counts against it) of this window or of the
// `yieldWindows` before it, whichever is highest: a cry that YAMNet hears as
// speech between windows of crying does not open as talking before it opens
// as crying. Each evidence then goes through its curve. With a cry head
// and the window's embedding, the cry confidence is the higher of the labels'
// and the head's (see YamnetCryHead). Last, the voice itself may veto
// crying: a window voiced at an adult's pitch, in a stretch with no voice at
// an infant's, is no cry however the labels or the head hear it (see
// VoicePitch). A plain value; any thread.
struct YamnetCalibration {
  struct Weighted {
    int label;  // YamnetClasses index.
    float weight;
    friend bool operator==(const Weighted&, const Weighted&) = default;
  };
  struct Confidences {
    float cry = 0;
    float voice = 0;
    // The caller keeps these for the next windows (RecentWindows).
    float cryLabels = 0;  // The cry labels' own evidence.
    float head = 0;       // The head's probability, 0 where it is not heard.
    float infantVoice = 0;  // VoicePitch::highShare; 0 without the voice.
  };
  static constexpr int yieldWindows = 2;

  std::vector<Weighted> cry;
  std::vector<Weighted> against;  // The strongest is taken off the cry evidence.
  std::vector<Weighted> voice;
  float voiceYieldsToCry = 0;
  ScoreCurve cryCurve;
  ScoreCurve voiceCurve;
  YamnetCryHead head;  // Empty: the labels alone.
  // A window with loud frames of which at least adultVoiceAtLeast are voiced
  // at an adult's pitch (VoicePitch::lowShare) has no cry confidence when
  // neither it nor the voiceWindows - 1 before it had infantVoiceAtLeast of
  // its loud frames voiced at an infant's (VoicePitch::highShare): YAMNet
  // hears some adults moaning as "Whimper" or "Crying, sobbing", while a
  // crying baby's voice rises to its own pitch within a few windows. 0: the
  // voice is not asked.
  float infantVoiceAtLeast = 0;
  float adultVoiceAtLeast = 0;
  int voiceWindows = 1;  // 1...YamnetCryHead::maxWindows.

  // The confidences of one window, both in 0...1. No value when a score or an
  // embedding value the calibration reads is NaN or infinite: such a window is
  // no result. Without `embedding` the head is not consulted. `recentCryLabels`:
  // the highest `cryLabels` of the yieldWindows windows before this one;
  // `recentHeadLowest`: the lowest `head` of the head.windows - 1 before it
  // (RecentWindows keeps both). Without `pitch` the voice is not asked;
  // `recentInfantVoice`: the highest `infantVoice` of the voiceWindows - 1
  // windows before this one.
  std::optional<Confidences> apply(const std::array<float, YamnetModel::classCount>& scores,
                                   const YamnetModel::Embedding* embedding = nullptr,
                                   float recentCryLabels = 0, float recentHeadLowest = 0,
                                   const VoicePitch* pitch = nullptr, float recentInfantVoice = 0) const;
  // Whether apply() reads the window's VoicePitch.
  bool asksVoice() const { return infantVoiceAtLeast > 0; }

  // Every YamnetClasses index the table reads, for checking a model's class
  // map against it.
  std::vector<int> labelsRead() const;

  // The table the hub uses (fitted on recordings; see the .cpp).
  static YamnetCalibration fitted();
  // The scores as they are: the chosen cry labels and the five voice labels,
  // unweighted, through straight curves, no head. For comparisons.
  static YamnetCalibration uncalibrated(CryLabels labels);

  friend bool operator==(const YamnetCalibration&, const YamnetCalibration&) = default;
};

}  // namespace tolly
