#include "core/policy/SoundPolicy.h"

#include <gtest/gtest.h>

#include <optional>

namespace tolly {
namespace {

using Decision = SoundPolicy::Decision;
using E = EffectiveSound;

const DetectorHealth kOk = DetectorHealth::ok();
const std::optional<RemoteDetection> kNoRemote;
RemoteDetection remote(std::optional<EpisodeCause> episode, bool healthy = true) {
  return {healthy, episode};
}

SpeakerInputs smart(bool crying, DetectorHealth detector, bool background,
                    std::optional<RemoteDetection> remote, bool openForTalking = false) {
  SpeakerInputs in;
  in.mode = SoundMode::smart;
  in.crying = crying;
  in.detector = std::move(detector);
  in.background = background;
  in.remote = std::move(remote);
  in.openForTalking = openForTalking;
  return in;
}

TEST(SoundPolicyTest, DecisionTable) {
  SpeakerInputs on = smart(false, kOk, false, kNoRemote);
  on.mode = SoundMode::on;
  SpeakerInputs off = smart(true, kOk, false, remote(EpisodeCause::cry));
  off.mode = SoundMode::off;
  const auto stalled = DetectorHealth::stalled("No results from sound analysis");

  const struct {
    const char* name;
    SpeakerInputs in;
    Decision want;
  } cases[] = {
      {"on always plays", on, {true, E::playing(), false}},
      {"off never plays", off, {false, E::off(), false}},
      // Local detection, no hub.
      {"local crying", smart(true, kOk, false, kNoRemote), {true, E::playing(), false}},
      {"local quiet", smart(false, kOk, false, kNoRemote), {false, E::quiet(), false}},
      // The hub decides in the background or when the local detector is down.
      {"background, hub idle", smart(false, kOk, true, remote(std::nullopt)),
       {false, E::quiet(), true}},
      {"background, hub idle, local crying", smart(true, kOk, true, remote(std::nullopt)),
       {true, E::playing(), true}},
      {"background, hub cry", smart(false, kOk, true, remote(EpisodeCause::cry)),
       {true, E::playing(), true}},
      {"local stalled, hub cry", smart(false, stalled, false, remote(EpisodeCause::cry)),
       {true, E::playing(), true}},
      {"local stalled, hub idle, crying ignored",
       smart(true, stalled, false, remote(std::nullopt)), {false, E::quiet(), true}},
      {"hub voice, closed for talking", smart(false, kOk, true, remote(EpisodeCause::voice)),
       {false, E::quiet(), true}},
      {"hub voice, open for talking",
       smart(false, kOk, true, remote(EpisodeCause::voice), true), {true, E::playing(), true}},
      {"hub voice, local crying", smart(true, kOk, true, remote(EpisodeCause::voice)),
       {true, E::playing(), true}},
      {"hub voice, local starting", smart(true, DetectorHealth::starting(), false,
                                          remote(EpisodeCause::voice)),
       {false, E::quiet(), true}},
      // In the foreground a working local detector wins over the hub.
      {"foreground, hub cry, local quiet", smart(false, kOk, false, remote(EpisodeCause::cry)),
       {false, E::quiet(), false}},
      // Nothing usable: fail open and say why.
      {"starting", smart(false, DetectorHealth::starting(), false, kNoRemote),
       {true, E::smartUnavailable("Detection starting"), false}},
      {"restarting", smart(false, DetectorHealth::restarting(), true, kNoRemote),
       {true, E::smartUnavailable("Detection restarting"), false}},
      {"stalled", smart(false, stalled, false, kNoRemote),
       {true, E::smartUnavailable("Detection stalled: No results from sound analysis"), false}},
      {"unhealthy hub counts as none",
       smart(false, stalled, true, remote(EpisodeCause::cry, /*healthy=*/false)),
       {true, E::smartUnavailable("Detection stalled: No results from sound analysis"), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SoundPolicy::decide(c.in), c.want);
  }
}

TEST(SoundPolicyTest, LabelsAndRawValues) {
  EXPECT_STREQ(E::smartUnavailable("Detection starting").label(), "Smart unavailable");
  EXPECT_STREQ(E::quiet().label(), "Smart: quiet");
  EXPECT_STREQ(E::off().label(), "Sound off");
  EXPECT_EQ(label(SoundMode::smart), "Smart");
  for (SoundMode m : allSoundModes) EXPECT_EQ(soundModeFromRaw(rawValue(m)), m);
  EXPECT_EQ(soundModeFromRaw("Smart"), std::nullopt);  // Raw values are lower case.
}

}  // namespace
}  // namespace tolly
