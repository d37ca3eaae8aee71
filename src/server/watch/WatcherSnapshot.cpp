#include "server/watch/WatcherSnapshot.h"

#include <algorithm>
#include <cmath>

namespace tolly {
namespace {

// nextAt is computed as now + delay; on a clock reading such as 12345.678 the
// subtraction comes back a hair above the whole delay, which a bare ceil would
// show as one second too many.
constexpr double kRoundingSlack = 1e-6;

}  // namespace

bool WatcherSnapshot::isHealthy(double now, double window) const {
  return state.kind == WatcherState::Kind::watching && lastClassificationAt &&
         now - *lastClassificationAt <= window;
}

std::optional<int> WatcherSnapshot::retryInSeconds(double now) const {
  if (state.kind != WatcherState::Kind::retrying) return std::nullopt;
  const double seconds = std::ceil(state.nextAt - now - kRoundingSlack);
  return static_cast<int>(std::max(0.0, seconds));
}

std::string WatcherSnapshot::summary(double now) const {
  using Kind = WatcherState::Kind;
  switch (state.kind) {
    case Kind::retrying:
      return name + ": retrying, " + state.reason + ", next try in " +
             std::to_string(retryInSeconds(now).value_or(0)) + " s";
    case Kind::classifierStalled:
      return name + ": cry detection stalled, " + state.reason;
    case Kind::connecting:
      return name + ": connecting";
    case Kind::needsLogin:
      return name + ": needs login";
    case Kind::watching:
      break;
  }
  const bool listening =
      lastClassificationAt && now - *lastClassificationAt <= freshClassificationWindow;
  if (listening) {
    return name + (audio.kind == AudioHealth::Kind::silent ? ": watching, no sound yet" : ": watching");
  }
  return name + (audio.kind == AudioHealth::Kind::noTrack ? ": no audio track"
                                                          : ": watching, no cry detection yet");
}

}  // namespace tolly
