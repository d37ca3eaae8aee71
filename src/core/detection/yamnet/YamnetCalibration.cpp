#include "core/detection/yamnet/YamnetCalibration.h"

#include "core/detection/yamnet/YamnetClasses.h"

#include <algorithm>
#include <cmath>

namespace tolly {

std::optional<YamnetCalibration::Confidences> YamnetCalibration::apply(
    const std::array<float, YamnetModel::classCount>& scores, const YamnetModel::Embedding* embedding) const {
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
  if (laughterWeight != 0) {
    const auto laughter = score(YamnetClasses::babyLaughter);
    if (!laughter) return std::nullopt;
    cryEvidence -= *laughter * laughterWeight;
  }
  float voiceEvidence = 0;
  for (const auto& w : voice) {
    const auto s = score(w.label);
    if (!s) return std::nullopt;
    voiceEvidence = std::max(voiceEvidence, *s * w.weight);
  }
  Confidences c;
  c.cry = std::clamp(cryCurve(std::clamp(cryEvidence, 0.0f, 1.0f)), 0.0f, 1.0f);
  c.voice = std::clamp(voiceCurve(std::clamp(voiceEvidence, 0.0f, 1.0f)), 0.0f, 1.0f);
  if (embedding && !head.empty()) {
    const auto fromHead = head.confidence(*embedding);
    if (!fromHead) return std::nullopt;
    c.cry = std::max(c.cry, *fromHead);
  }
  return c;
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
// recordings (its family split): 115 donateacry cries of 55 babies, 126 spoken
// digits and sentences of 4 speakers and 24 synthetic hard negatives (espeak-ng
// speech, speech over music, fan and vacuum noise), every clip after 3 s of
// room noise, with the 8-bit network.
//  - No window without crying (the negatives, and the room noise around each
//    cry) had cry evidence above 0.025, so evidence up to twice that counts
//    for nothing: a quiet room, a hum or a constant signal never qualifies.
//  - 0.13 is the lowest evidence at which a window counts as crying at normal
//    sensitivity (0.60), 0.6 the evidence that opens an episode at once
//    (0.85): the most cautious knots within one clip of the most cries found.
//    YAMNet rarely gives a real cry more than a few windows of a high "Baby
//    cry" score; much crying scores 0.1 to 0.5 there, the rest goes to
//    "Speech" or animals. "Whimper" counts with the cry labels; "Wail, moan"
//    gained nothing and is left out; "Baby laughter" counts against.
//  - Voice confidence stays the highest voice label's score: with it 97 % of
//    the cries already open an episode, and a lower voice threshold opens
//    more cries as talking before their crying is recognised.
//  - The cry head (YamnetCryHead::fitted, scripts/fit-cry-head, trained after
//    this table on the same part) is not attached. It hears the crying the
//    labels give to "Speech" or animals (every cry clip of both parts at high
//    sensitivity), but on the checking part it took a stretch of a real
//    recording of washing dishes for a cry, at every sensitivity: the fitting
//    part holds no recorded household noise to teach it otherwise, and one
//    false cry is one too many. cry-bench --calibration head measures it.
YamnetCalibration YamnetCalibration::fitted() {
  YamnetCalibration c;
  c.cry = {{YamnetClasses::babyCry, 1}, {YamnetClasses::cryingSobbing, 1}, {YamnetClasses::whimper, 1}};
  c.laughterWeight = 1;
  for (int v : {YamnetClasses::speech, YamnetClasses::shout, YamnetClasses::yell,
                YamnetClasses::childrenShouting, YamnetClasses::screaming}) {
    c.voice.push_back({v, 1});
  }
  c.cryCurve.knots = {{0, 0}, {0.05f, 0}, {0.13f, 0.60f}, {0.6f, 0.85f}, {1, 1}};
  c.voiceCurve.knots = {{0, 0}, {0.5f, 0.5f}, {1, 1}};
  return c;
}

}  // namespace tolly
