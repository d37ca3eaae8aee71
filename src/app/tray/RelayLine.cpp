/*
 * Words the relay's state for the tray and flags trouble; the relay counts as fine when it is off
 * or when its status says usable.
 */
#include "app/tray/RelayLine.h"

#include "server/relay/RelayPaths.h"

namespace tolly {

RelayLine RelayLine::of(const RelayStatus& status, const std::vector<CameraConfig>& cameras) {
  RelayLine line;
  line.ok = status.state == RelayStatus::State::off || status.usable;
  switch (status.state) {
    case RelayStatus::State::off:
      line.text = "Relay off";
      break;
    case RelayStatus::State::unavailable:
      line.text = "Relay unavailable: " + status.reason.value_or("mediamtx not found") +
                  ". Phones read cameras directly.";
      break;
    case RelayStatus::State::starting:
      line.text = "Relay starting";
      break;
    case RelayStatus::State::running: {
      int ready = 0;
      for (const auto& camera : cameras) {
        // Counts the stored cameras whose main path the relay lists as ready, giving "2 of 3" when
        // one is missing or not ready; paths of cameras that are not stored are not counted.
        auto path = status.paths.find(RelayPaths::main(camera.id));
        if (path != status.paths.end() && path->second.ready) ++ready;
      }
      line.text = "Relay on port " + std::to_string(status.rtspPort) + ", " + std::to_string(ready) +
                  " of " + std::to_string(cameras.size()) + " cameras";
      break;
    }
    case RelayStatus::State::restarting:
      // Without a retry time this reads "0 s"; without a reason the line ends after the time.
      line.text = "Relay restarting in " + std::to_string(status.retryInSeconds.value_or(0)) + " s. " +
                  status.reason.value_or("");
      break;
  }
  return line;
}

}  // namespace tolly
