#include "core/policy/SoundPolicy.h"

namespace tolly::SoundPolicy {
namespace {

Decision openWhen(bool open, bool viaMac) {
  return {open, open ? EffectiveSound::playing() : EffectiveSound::quiet(), viaMac};
}

std::string unavailableReason(const DetectorHealth& health) {
  switch (health.kind) {
    case DetectorHealth::Kind::starting: return "Detection starting";
    case DetectorHealth::Kind::restarting: return "Detection restarting";
    case DetectorHealth::Kind::stalled: return "Detection stalled: " + health.reason;
    case DetectorHealth::Kind::ok: break;
  }
  return {};
}

}  // namespace

Decision decide(const SpeakerInputs& in) {
  if (in.mode == SoundMode::on) return {true, EffectiveSound::playing(), false};
  if (in.mode == SoundMode::off) return {false, EffectiveSound::off(), false};

  const bool localOk = in.detector.kind == DetectorHealth::Kind::ok;
  const bool localCrying = localOk && in.crying;
  // The hub decides when this device cannot listen for itself: its own
  // detector is not working, or it is in the background.
  if (in.remote && in.remote->healthy && (!localOk || in.background)) {
    if (!in.remote->episode) return openWhen(localCrying, true);
    if (*in.remote->episode == EpisodeCause::cry) return openWhen(true, true);
    return openWhen(in.openForTalking || localCrying, true);
  }
  if (localOk) return openWhen(in.crying, false);
  // Without working detection anywhere the speaker fails open: a parent
  // would rather hear everything than miss a cry.
  return {true, EffectiveSound::smartUnavailable(unavailableReason(in.detector)), false};
}

}  // namespace tolly::SoundPolicy
