#include "server/watch/WatcherEventText.h"

#include <cstdio>

namespace tolly {

std::string eventText(const WatcherEvent& e) {
  std::string text = "camera " + e.cameraID.string() + ": ";
  switch (e.kind) {
    case WatcherEvent::Kind::state:
      text += "watcher " + std::string(e.state.code());
      if (e.state.kind == WatcherState::Kind::retrying ||
          e.state.kind == WatcherState::Kind::classifierStalled) {
        text += " (" + e.state.reason + ")";
      }
      break;
    case WatcherEvent::Kind::cryEpisodeStarted:
      text += "cry episode started (" + std::string(rawValue(e.cause)) + ")";
      break;
    case WatcherEvent::Kind::cry: {
      char confidence[16];
      std::snprintf(confidence, sizeof confidence, "%.2f", e.cry.confidence);
      text += e.cry.crying ? "crying (" + std::string(rawValue(e.cry.cause)) + ", confidence " +
                                 confidence + ")"
                           : std::string("crying ended");
      break;
    }
    case WatcherEvent::Kind::detector:
      text += "detector " + describe(e.detector);
      break;
  }
  return text;
}

}  // namespace tolly
