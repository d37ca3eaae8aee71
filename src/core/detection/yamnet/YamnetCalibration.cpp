#include "core/detection/yamnet/YamnetCalibration.h"

#include "core/detection/yamnet/YamnetClasses.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace tolly {

std::optional<YamnetCalibration::Confidences> YamnetCalibration::apply(
    const std::array<float, YamnetModel::classCount>& scores, const YamnetModel::Embedding* embedding,
    float recentCryLabels, float recentHeadLowest, const VoicePitch* pitch, float recentInfantVoice) const {
  // A broken network must not look like a baby: NaN compares false with every
  // threshold, but an infinity would pass them all.
  auto score = [&](int label) -> std::optional<float> {
    const float s = scores[static_cast<std::size_t>(label)];
    if (!std::isfinite(s)) return std::nullopt;
    return std::clamp(s, 0.0f, 1.0f);
  };
  float cryEvidence = 0;
  for (const auto& w : cry) {
    const auto s = score(w.label);
    if (!s) return std::nullopt;
    cryEvidence = std::max(cryEvidence, *s * w.weight);
  }
  const float cryLabels = std::clamp(cryEvidence, 0.0f, 1.0f);
  float otherwise = 0;
  for (const auto& w : against) {
    const auto s = score(w.label);
    if (!s) return std::nullopt;
    otherwise = std::max(otherwise, *s * w.weight);
  }
  cryEvidence = std::clamp(cryEvidence - otherwise, 0.0f, 1.0f);
  float voiceEvidence = 0;
  for (const auto& w : voice) {
    const auto s = score(w.label);
    if (!s) return std::nullopt;
    voiceEvidence = std::max(voiceEvidence, *s * w.weight);
  }
  if (!std::isfinite(recentCryLabels)) recentCryLabels = 0;
  voiceEvidence -= std::max(cryLabels, recentCryLabels) * voiceYieldsToCry;
  Confidences c;
  c.cryLabels = cryLabels;
  c.cry = std::clamp(cryCurve(cryEvidence), 0.0f, 1.0f);
  c.voice = std::clamp(voiceCurve(std::clamp(voiceEvidence, 0.0f, 1.0f)), 0.0f, 1.0f);
  if (embedding && !head.empty()) {
    const auto p = head.probability(*embedding);
    if (!p) return std::nullopt;
    float heard = head.hears.empty() ? 1.0f : 0.0f;
    for (int label : head.hears) {
      const auto h = score(label);
      if (!h) return std::nullopt;
      heard = std::max(heard, *h);
    }
    c.head = otherwise < head.unlessAgainst && heard >= head.hearsAtLeast ? *p : 0.0f;
    const float run = head.windows > 1 ? std::min(c.head, std::isfinite(recentHeadLowest) ? recentHeadLowest : 0.0f)
                                       : c.head;
    c.cry = std::max(c.cry, std::clamp(head.curve(run), 0.0f, 1.0f));
  }
  if (pitch && asksVoice()) {
    c.infantVoice = pitch->highShare;
    const float infant = std::max(pitch->highShare, voiceWindows > 1 && std::isfinite(recentInfantVoice)
                                                        ? recentInfantVoice : 0.0f);
    // Only ever against crying: a broken or silent input stays what the labels say.
    if (pitch->loudFrames > 0 && pitch->lowShare >= adultVoiceAtLeast && infant < infantVoiceAtLeast) c.cry = 0;
  }
  return c;
}

std::vector<int> YamnetCalibration::labelsRead() const {
  std::vector<int> labels;
  for (const auto* list : {&cry, &against, &voice})
    for (const auto& w : *list) labels.push_back(w.label);
  if (!head.empty()) labels.insert(labels.end(), head.hears.begin(), head.hears.end());
  return labels;
}

YamnetCalibration YamnetCalibration::uncalibrated(CryLabels labels) {
  YamnetCalibration c;
  c.cry = {{YamnetClasses::babyCry, 1}};
  if (labels == CryLabels::babyCryOrSobbing) c.cry.push_back({YamnetClasses::cryingSobbing, 1});
  for (int v : {YamnetClasses::speech, YamnetClasses::shout, YamnetClasses::yell,
                YamnetClasses::childrenShouting, YamnetClasses::screaming}) {
    c.voice.push_back({v, 1});
  }
  c.cryCurve.knots = {{0, 0}, {1, 1}};
  c.voiceCurve.knots = {{0, 0}, {1, 1}};
  return c;
}

// Fitted by scripts/fit-calibration on the fitting part of cry-bench's
// recordings (its family split; the clips are listed in
// scripts/fit-calibration.clips): 155 cries of 58 babies (donateacry and lab
// recordings), spoken digits and sentences of 4 speakers, 13 clips of parents
// playing with two infants (one laughing), 24 household clips (laughing,
// coughing, clapping, knocking, alarms) and 43 synthetic hard negatives, every
// clip after 3 s of room noise, with the 8-bit network.
//  - Labels that say what else a sound is count against crying: the strongest
//    of them, times its group's weight, is taken off the cry evidence. Each
//    group keeps a least weight whatever the fitting part says (1 for
//    laughter, coughs, babble, music and moaning, 0.5 for animals and breath
//    sounds), so a laughing baby or a coughing adult does not cry even where
//    the fitting part holds few of them. Speech does not count against: YAMNet
//    hears much crying as speech.
//  - The table is the best of a seeded random search under a quick model of
//    the episode rules that opens no cry episode on any other clip of the
//    fitting part, at normal nor at high sensitivity (a margin for sounds
//    not fitted on); among those, the most cries heard as crying, then the
//    most cautious. Checked by cry-bench on the fitting part: no false cry at
//    any sensitivity.
//  - 0.24 is the evidence at which a window counts as crying at normal
//    sensitivity (0.60); from 0.25 one window opens an episode at once (0.85).
//    Nothing below 0.05: a quiet room or a constant signal never qualifies.
//  - "Whimper" counts at a quarter of its score.
//  - Voice evidence is the highest voice label's score less twice the cry
//    labels' score of this window or the two before: a window in or just
//    after crying does not count as talking, so a cry YAMNet hears as speech
//    between its crying windows opens as crying, not as talking (5 more cries
//    of the fitting part opened as crying, none fewer talking episodes on
//    its spoken clips).
//  - The cry head (YamnetCryHead::fitted, scripts/fit-cry-head) hears cries
//    whose labels are weak or drowned by babble or speech: YAMNet's embedding
//    still knows them. It counts (0.60) only over a run of 4 windows at 0.9 or
//    more, none with evidence against crying of 0.5, each with a voice label
//    at 0.1: held out, a laughing or fussing infant or adults laughing stay
//    at 0.95 for at most 6 windows in a row, crying for a median 17, and
//    without a voice a stretch of washing dishes looked like crying. On the
//    fitting part, 150 of 155 cries open as crying at normal sensitivity (140
//    with the labels alone), no other clip.
//  - The voice veto (infantVoiceAtLeast, see the header) is off. The setting
//    scripts/fit-voice-veto picks on the fitting part (a window with 60 % of
//    its loud frames voiced under 250 Hz, none of the 4 windows to it with
//    30 % voiced higher) changed no outcome there, but on the checking part it
//    silenced none of the five adults that open a cry (moaning, panting and
//    screaming that YAMNet calls "Whimper" or "Crying, sobbing") and made one
//    cry open 0.5 s later. It stays ready for recordings that show it helps.
YamnetCalibration YamnetCalibration::fitted() {
  YamnetCalibration c;
  c.cry = {{YamnetClasses::babyCry, 1}, {YamnetClasses::cryingSobbing, 1}, {YamnetClasses::whimper, 0.25f}};
  const struct {
    std::initializer_list<int> labels;
    float weight;
  } against[] = {
      {{13, 14, 15, 16, 17, 18}, 1.5f},              // Laughter, Baby laughter, Giggle, Snicker, Belly laugh, Chuckle.
      {{42, 43, 44}, 2.0f},                          // Cough, Throat clearing, Sneeze.
      {{1, 4, 65}, 1.0f},                            // Child speech, Babbling, Hubbub.
      {{67, 68, 69, 72, 76, 80}, 1.0f},              // Animal, Domestic animals, Dog, Howl, Cat, Caterwaul.
      {{132, 24, 247}, 3.0f},                        // Music, Singing, Music for children.
      {{23, 33, 34, 36, 37, 39, 40, 41, 54}, 3.0f},  // Sigh, Groan, Grunt, Breathing, Wheeze, Gasp, Pant, Snort, Hiccup.
      {{YamnetClasses::wailMoan}, 3.0f},
  };
  for (const auto& group : against)
    for (int label : group.labels) c.against.push_back({label, group.weight});
  for (int v : {YamnetClasses::speech, YamnetClasses::shout, YamnetClasses::yell,
                YamnetClasses::childrenShouting, YamnetClasses::screaming}) {
    c.voice.push_back({v, 1});
  }
  c.voiceYieldsToCry = 2;
  c.cryCurve.knots = {{0, 0}, {0.05f, 0}, {0.24f, 0.60f}, {0.25f, 0.85f}, {1, 1}};
  c.voiceCurve.knots = {{0, 0}, {0.5f, 0.5f}, {1, 1}};
  c.head = YamnetCryHead::fitted();
  return c;
}

}  // namespace tolly
