#include "core/detection/CryDetectionParams.h"
#include "core/detection/yamnet/RecentWindows.h"
#include "core/detection/yamnet/YamnetCalibration.h"
#include "core/detection/yamnet/YamnetClasses.h"
#include "core/detection/yamnet/YamnetSoundClassifier.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <random>
#include <tuple>
#include <limits>

namespace tolly {
namespace {

using Scores = std::array<float, YamnetModel::classCount>;

Scores scoresWith(std::initializer_list<std::pair<int, float>> set) {
  Scores s{};
  for (auto [label, score] : set) s[static_cast<std::size_t>(label)] = score;
  return s;
}

TEST(YamnetCalibrationTest, ConfidencesRiseWithTheScoresAndStayInRange) {
  const auto fitted = YamnetCalibration::fitted();
  for (int label : {YamnetClasses::babyCry, YamnetClasses::cryingSobbing, YamnetClasses::whimper,
                    YamnetClasses::speech, YamnetClasses::screaming}) {
    SCOPED_TRACE(YamnetClasses::names[label]);
    float lastCry = 0, lastVoice = 0;
    for (int i = -10; i <= 110; ++i) {  // Past both ends: a score out of range is clamped.
      const float x = static_cast<float>(i) / 100;
      const auto c = fitted.apply(scoresWith({{label, x}}));
      ASSERT_TRUE(c);
      EXPECT_GE(c->cry, lastCry);
      EXPECT_GE(c->voice, lastVoice);
      EXPECT_GE(c->cry, 0.0f);
      EXPECT_LE(c->cry, 1.0f);
      EXPECT_GE(c->voice, 0.0f);
      EXPECT_LE(c->voice, 1.0f);
      lastCry = c->cry;
      lastVoice = c->voice;
    }
  }
}

TEST(YamnetCalibrationTest, FittedTableAgainstTheNormalThresholds) {
  const auto normal = CryDetectionParams::forSensitivity(Sensitivity::normal);
  const auto fitted = YamnetCalibration::fitted();
  const struct {
    const char* name;
    Scores scores;
    bool qualifies;  // A cry window at normal sensitivity.
    bool opensAtOnce;
  } kCases[] = {
      {"nothing", scoresWith({}), false, false},
      {"faint cry hint, as in a quiet room", scoresWith({{YamnetClasses::babyCry, 0.05f}}), false, false},
      {"weak crying", scoresWith({{YamnetClasses::babyCry, 0.245f}}), true, false},
      {"crying", scoresWith({{YamnetClasses::babyCry, 0.3f}}), true, true},
      {"sobbing", scoresWith({{YamnetClasses::cryingSobbing, 0.3f}}), true, true},
      {"whimpering counts at a quarter", scoresWith({{YamnetClasses::whimper, 0.6f}}), false, false},
      {"loud whimpering", scoresWith({{YamnetClasses::whimper, 1.0f}}), true, true},
      {"wailing is not crying", scoresWith({{YamnetClasses::wailMoan, 0.9f}}), false, false},
      {"crying that also wails", scoresWith({{YamnetClasses::babyCry, 0.5f}, {YamnetClasses::wailMoan, 0.05f}}),
       true, true},
      {"speech alone", scoresWith({{YamnetClasses::speech, 1.0f}}), false, false},
      // YAMNet hears much crying as speech too: speech alone does not veto it.
      {"crying heard as speech too", scoresWith({{YamnetClasses::babyCry, 0.5f}, {YamnetClasses::speech, 0.5f}}),
       true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = fitted.apply(c.scores);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->cry >= normal.qualifyConfidence, c.qualifies) << got->cry;
    EXPECT_EQ(got->cry >= normal.highConfidence, c.opensAtOnce) << got->cry;
  }
  // Talking is heard as before: the loudest voice label.
  EXPECT_FLOAT_EQ(fitted.apply(scoresWith({{YamnetClasses::yell, 0.55f}}))->voice, 0.55f);
}

// What says "this is something else" outweighs a cry label of the same
// window, at every sensitivity: laughter of every kind, a cough or a sneeze,
// babble, an animal, music, breath sounds.
TEST(YamnetCalibrationTest, LaughterCoughsBabbleAnimalsAndMusicAreNotCrying) {
  const struct {
    const char* name;
    int label;
    float score;
  } kOtherwise[] = {
      {"Laughter", 13, 0.5f},       {"Baby laughter", YamnetClasses::babyLaughter, 0.5f},
      {"Giggle", 15, 0.5f},         {"Belly laugh", 17, 0.5f},
      {"Chuckle, chortle", 18, 0.5f}, {"Cough", 42, 0.2f},
      {"Sneeze", 44, 0.2f},         {"Babbling", 4, 0.5f},
      {"Child speech", 1, 0.5f},    {"Dog", 69, 0.7f},
      {"Howl", 72, 0.7f},           {"Music", 132, 0.2f},
      {"Gasp", 39, 0.4f},           {"Breathing", 36, 0.4f},
      {"Wail, moan", YamnetClasses::wailMoan, 0.3f},
  };
  const float lowestQualify = CryDetectionParams::forSensitivity(Sensitivity::high).qualifyConfidence;
  const auto fitted = YamnetCalibration::fitted();
  for (const auto& o : kOtherwise) {
    SCOPED_TRACE(o.name);
    ASSERT_EQ(YamnetClasses::names[static_cast<std::size_t>(o.label)].substr(0, 5), std::string(o.name).substr(0, 5));
    for (int cry : {YamnetClasses::babyCry, YamnetClasses::cryingSobbing}) {
      const auto got = fitted.apply(scoresWith({{cry, 0.5f}, {o.label, o.score}}));
      ASSERT_TRUE(got);
      EXPECT_LT(got->cry, lowestQualify);
    }
  }
}

// A window in or just after crying is not talking: otherwise a cry YAMNet
// hears as speech between its crying windows opens a talking episode, and the
// first alert says talking.
TEST(YamnetCalibrationTest, SpeechInOrJustAfterCryingIsNotTalking) {
  const auto normal = CryDetectionParams::forSensitivity(Sensitivity::normal);
  const auto fitted = YamnetCalibration::fitted();
  for (auto [voiceLabel, voiceScore, cryScore] :
       {std::tuple{YamnetClasses::yell, 0.6f, 0.2f}, {YamnetClasses::speech, 0.7f, 0.15f}}) {
    SCOPED_TRACE(YamnetClasses::names[static_cast<std::size_t>(voiceLabel)]);
    const auto talking = fitted.apply(scoresWith({{voiceLabel, voiceScore}}));
    const auto crying = fitted.apply(scoresWith({{voiceLabel, voiceScore}, {YamnetClasses::babyCry, cryScore}}));
    ASSERT_TRUE(talking && crying);
    EXPECT_GE(talking->voice, normal.voiceQualifyConfidence);
    EXPECT_LT(crying->voice, normal.voiceQualifyConfidence);
    EXPECT_LT(crying->cry, normal.qualifyConfidence);  // Nor yet crying: it waits for the crying.
  }

  // A crying window, then speech: the two windows after it are not talking,
  // the third is; after a gap in the audio, speech is talking at once.
  const auto cry = scoresWith({{YamnetClasses::babyCry, 0.4f}});
  const auto speech = scoresWith({{YamnetClasses::speech, 0.8f}});
  RecentWindows recent;
  std::vector<bool> talks;
  for (const auto* scores : {&cry, &speech, &speech, &speech}) {
    const auto w = YamnetSoundClassifier::windowFor(*scores, fitted, 16000, nullptr, &recent);
    ASSERT_TRUE(w);
    talks.push_back(w->voiceConfidence >= normal.voiceQualifyConfidence);
  }
  EXPECT_EQ(talks, (std::vector<bool>{false, false, false, true}));
  ASSERT_TRUE(YamnetSoundClassifier::windowFor(cry, fitted, 16000, nullptr, &recent));
  recent.clear();
  EXPECT_GE(YamnetSoundClassifier::windowFor(speech, fitted, 16000, nullptr, &recent)->voiceConfidence,
            normal.voiceQualifyConfidence);
}

TEST(YamnetCalibrationTest, ScoresThatAreNotNumbersAreNoResult) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto fitted = YamnetCalibration::fitted();
  for (auto [label, value] : {std::pair{YamnetClasses::babyCry, inf}, {YamnetClasses::babyCry, nan},
                              {YamnetClasses::cryingSobbing, -inf}, {YamnetClasses::whimper, nan},
                              {YamnetClasses::babyLaughter, -inf}, {YamnetClasses::speech, inf}}) {
    SCOPED_TRACE(std::string(YamnetClasses::names[label]) + " " + std::to_string(value));
    auto scores = scoresWith({{YamnetClasses::babyCry, 0.9f}});
    scores[static_cast<std::size_t>(label)] = value;
    EXPECT_FALSE(fitted.apply(scores));
    EXPECT_FALSE(YamnetSoundClassifier::windowFor(scores, fitted, 16000));
  }
  // A label the table does not read may be broken without losing the window.
  auto scores = scoresWith({{YamnetClasses::babyCry, 0.9f}});
  scores[300] = nan;
  const auto window = YamnetSoundClassifier::windowFor(scores, fitted, 16000);
  ASSERT_TRUE(window);
  EXPECT_GT(window->cryConfidence, 0.85f);
  EXPECT_EQ(window->top.front(), "Baby cry, infant cry");
}

// The head's confidence joins the labels' as the higher of the two, only when
// the window's embedding is given; a broken embedding value is no result.
TEST(YamnetCalibrationTest, CryHeadRaisesTheLabelsConfidenceAndABrokenEmbeddingIsNoResult) {
  YamnetCalibration c = YamnetCalibration::fitted();
  c.head = {};
  c.head.weights.assign(YamnetModel::embeddingSize, 0.0f);
  c.head.weights[5] = 1;  // Probability: sigmoid(embedding[5] - 2).
  c.head.bias = -2;
  c.head.curve.knots = {{0, 0}, {0.5f, 0}, {0.9f, 0.6f}, {1, 1}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto labelsOnly = *c.apply(scoresWith({{YamnetClasses::babyCry, 0.1f}}));
  const struct {
    const char* name;
    float feature5;
    int brokenAt;  // -1: none.
    float broken;
    std::optional<float> cry;  // Empty: no result.
  } kCases[] = {
      {"head below its dead zone: the labels' confidence", 0.0f, -1, 0, labelsOnly.cry},
      {"confident head", 2.0f + std::log(9.0f), -1, 0, 0.6f},
      {"head sure", 40.0f, -1, 0, 1.0f},
      {"NaN in a feature the head weighs not at all", 40.0f, 700, nan, std::nullopt},
      {"infinite feature", 0.0f, 5, inf, std::nullopt},
      {"negative infinity", 0.0f, 1023, -inf, std::nullopt},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    YamnetModel::Embedding embedding{};
    embedding[5] = k.feature5;
    if (k.brokenAt >= 0) embedding[static_cast<std::size_t>(k.brokenAt)] = k.broken;
    const auto got = c.apply(scoresWith({{YamnetClasses::babyCry, 0.1f}}), &embedding);
    ASSERT_EQ(got.has_value(), k.cry.has_value());
    if (got) {
      EXPECT_NEAR(got->cry, std::max(labelsOnly.cry, *k.cry), 1e-4f);
    }
    // Without the embedding, or with a table without a head, the labels alone.
    EXPECT_FLOAT_EQ(c.apply(scoresWith({{YamnetClasses::babyCry, 0.1f}}))->cry, labelsOnly.cry);
    const auto raw = YamnetCalibration::uncalibrated(CryLabels::babyCry);
    EXPECT_FLOAT_EQ(raw.apply(scoresWith({{YamnetClasses::babyCry, 0.1f}}), &embedding)->cry, 0.1f);
  }
  // The generated head is whole (every weight a number, a dead zone), needs a
  // run of windows, and can make a run count as crying at normal and high
  // sensitivity, never open an episode at once.
  const auto fitted = YamnetCryHead::fitted();
  ASSERT_EQ(fitted.weights.size(), static_cast<std::size_t>(YamnetModel::embeddingSize));
  EXPECT_TRUE(std::all_of(fitted.weights.begin(), fitted.weights.end(), [](float w) { return std::isfinite(w); }));
  EXPECT_EQ(fitted.curve(0.5f), 0.0f);
  EXPECT_GE(fitted.windows, 2);
  EXPECT_LE(fitted.windows, YamnetCryHead::maxWindows);
  for (auto s : {Sensitivity::normal, Sensitivity::high})
    EXPECT_GE(fitted.curve(1.0f), CryDetectionParams::forSensitivity(s).qualifyConfidence);
  for (auto s : {Sensitivity::low, Sensitivity::normal, Sensitivity::high})
    EXPECT_LT(fitted.curve(1.0f), CryDetectionParams::forSensitivity(s).highConfidence);
}

// A laughing or fussing infant fools the head for a window or two: it counts
// only over a run of confident windows in one stretch of audio, each with a
// voice heard and none with a label that says it is something else.
TEST(YamnetCalibrationTest, CryHeadCountsOnlyOverARunOfConfidentWindowsWithNothingElseHeard) {
  const float qualify = CryDetectionParams::forSensitivity(Sensitivity::normal).qualifyConfidence;
  YamnetCalibration c = YamnetCalibration::fitted();
  c.head = {};
  c.head.weights.assign(YamnetModel::embeddingSize, 0.0f);
  c.head.weights[5] = 1;
  c.head.curve.knots = {{0, 0}, {0.89f, 0}, {0.9f, 0.65f}, {1, 0.65f}};
  c.head.windows = 3;
  c.head.unlessAgainst = 0.3f;
  c.head.hears = {YamnetClasses::speech};
  c.head.hearsAtLeast = 0.1f;
  YamnetModel::Embedding sure{}, unsure{};
  sure[5] = 10;  // Probability 0.99995; unsure: 0.5.
  const auto voice = scoresWith({{YamnetClasses::speech, 0.2f}});
  const auto laughing = scoresWith({{YamnetClasses::speech, 0.2f}, {YamnetClasses::babyLaughter, 0.5f}});
  const auto clatter = scoresWith({{YamnetClasses::speech, 0.05f}});
  const struct {
    const char* name;
    const char* windows;  // S sure, U unsure, L laughing, C no voice heard (head sure in both),
                          // N no embedding, | audio skipped.
    const char* crying;   // Per window: 1 counts as crying at normal sensitivity.
  } kCases[] = {
      {"a run of three", "SSSS", "0011"},
      {"an unsure window starts the run again", "SSUSSS", "000001"},
      {"laughter silences the head", "SLSSS", "00001"},
      {"so does a window without a voice", "SSCSSS", "000001"},
      {"a window the head did not hear", "SSNSS", "00000"},
      {"audio skipped", "SS|SSS", "00001"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    RecentWindows recent;
    std::string got;
    for (const char* w = k.windows; *w; ++w) {
      if (*w == '|') {
        recent.clear();
        continue;
      }
      const auto& scores = *w == 'L' ? laughing : *w == 'C' ? clatter : voice;
      const auto window = YamnetSoundClassifier::windowFor(
          scores, c, 16000, *w == 'N' ? nullptr : *w == 'U' ? &unsure : &sure, &recent);
      ASSERT_TRUE(window);
      got += window->cryConfidence >= qualify ? '1' : '0';
    }
    EXPECT_EQ(got, k.crying);
  }
}

TEST(YamnetCalibrationTest, AnAdultsVoiceWithNoInfantsNearIsNotCrying) {
  const float qualify = CryDetectionParams::forSensitivity(Sensitivity::normal).qualifyConfidence;
  YamnetCalibration c = YamnetCalibration::fitted();
  c.head = {};
  c.infantVoiceAtLeast = 0.1f;
  c.adultVoiceAtLeast = 0.3f;
  c.voiceWindows = 3;
  const auto sobbing = scoresWith({{YamnetClasses::cryingSobbing, 0.9f}});
  const VoicePitch infant{30, 0.8f, 0.1f}, adult{30, 0.0f, 0.8f}, unvoiced{30, 0.0f, 0.0f}, quiet{};
  const struct {
    const char* name;
    const char* windows;  // I infant's pitch, A adult's, P unvoiced (panting), Q quiet,
                          // N no pitch given, | audio skipped.
    const char* crying;   // Per window: 1 counts as crying at normal sensitivity.
  } kCases[] = {
      {"an adult moaning", "AAAA", "0000"},
      {"an adult voice within the run after an infant's", "IAAA", "1110"},
      {"an infant's voice lifts the veto at once", "AAIA", "0011"},
      {"unvoiced and quiet windows are left to the labels", "PQPQ", "1111"},
      {"without the voice the labels decide", "NN", "11"},
      {"audio skipped forgets the infant", "I|A", "10"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    RecentWindows recent;
    std::string got;
    for (const char* w = k.windows; *w; ++w) {
      if (*w == '|') {
        recent.clear();
        continue;
      }
      const VoicePitch* pitch = *w == 'I' ? &infant : *w == 'A' ? &adult : *w == 'P' ? &unvoiced
                                : *w == 'Q' ? &quiet : nullptr;
      const auto window = YamnetSoundClassifier::windowFor(sobbing, c, 16000, nullptr, &recent, pitch);
      ASSERT_TRUE(window);
      got += window->cryConfidence >= qualify ? '1' : '0';
    }
    EXPECT_EQ(got, k.crying);
  }
}

// Through the real network: what a muted, broken, idle or overdriven input
// gives must never count as crying, at any sensitivity.
TEST(YamnetCalibrationTest, SilenceConstantClippedAndBrokenAudioAreNeverACry) {
  const float lowestQualify = CryDetectionParams::forSensitivity(Sensitivity::high).qualifyConfidence;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  auto clip = [](float x) { return std::clamp(x, -1.0f, 1.0f); };
  const struct {
    const char* name;
    std::function<float(std::size_t)> sample;  // Of sample i.
    bool reported;  // Windows come out (a broken sample makes none).
  } kSignals[] = {
      {"digital silence", [](std::size_t) { return 0.0f; }, true},
      {"constant offset", [](std::size_t) { return 0.25f; }, true},
      {"full scale", [](std::size_t) { return 1.0f; }, true},
      {"negative full scale", [](std::size_t) { return -1.0f; }, true},
      {"clicks", [](std::size_t i) { return i % 100 ? 0.0f : 1.0f; }, true},
      {"NaN samples", [nan](std::size_t i) { return i % 100 ? 0.0f : nan; }, false},
      {"infinite samples", [inf](std::size_t i) { return i % 100 ? 0.0f : inf; }, false},
      {"noise driven far past full scale", [&](std::size_t) { return clip(8 * gauss(random)); }, true},
      {"hum clipped to a square wave",
       [&](std::size_t i) { return clip(6 * std::sin(2 * 3.14159265f * 150 * static_cast<float>(i) / 16000)); },
       true},
      {"DC offset under a faint hiss", [&](std::size_t) { return 0.6f + 0.0003f * gauss(random); }, true},
      {"DC offset under loud noise, clipped", [&](std::size_t) { return clip(0.7f + 0.3f * gauss(random)); },
       true},
      {"samples beyond full scale", [&](std::size_t) { return 4 * gauss(random); }, true},
  };
  // The hub's table with its cry head, and without: the classifier never asks
  // the head about a constant window, and clicks are for the head to tell
  // apart itself.
  auto labelsAlone = YamnetCalibration::fitted();
  labelsAlone.head = {};
  for (const auto& [tableName, table] : {std::pair{"hub", YamnetCalibration::fitted()}, {"labels alone", labelsAlone}}) {
    SCOPED_TRACE(tableName);
    std::vector<ClassificationWindow> windows;
    auto made = makeYamnetFactory({test::yamnetModelPath()}, table)
                    .make([&](const ClassificationWindow& w) { windows.push_back(w); },
                          [](const std::string&) {});
    auto classifier = std::move(std::get<std::unique_ptr<SoundClassifier>>(made));
    std::int64_t position = 0;
    for (const auto& s : kSignals) {
      SCOPED_TRACE(s.name);
      windows.clear();
      std::vector<float> audio(24000);
      for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = s.sample(i);
      classifier->analyze(audio, position + 16000);  // After a gap: a fresh window.
      position += 16000 + static_cast<std::int64_t>(audio.size());
      EXPECT_EQ(windows.size(), s.reported ? 3u : 0u);
      for (const auto& w : windows) {
        EXPECT_TRUE(std::isfinite(w.cryConfidence));
        EXPECT_LT(w.cryConfidence, lowestQualify);
      }
    }
  }
}

}  // namespace
}  // namespace tolly
