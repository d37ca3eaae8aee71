/*
 * Builds one log line: the camera id, then a text that std::visit picks by event kind.
 */
#include "server/watch/WatcherEventText.h"

#include <cstdio>

namespace tolly {
namespace {

std::string describe(const WatcherStateChanged& e) {
  std::string text = "watcher " + std::string(e.state.code());
  // Only retrying and stalled states carry a reason to show.
  if (e.state.kind == WatcherState::Kind::retrying || e.state.kind == WatcherState::Kind::classifierStalled) {
    text += " (" + e.state.reason + ")";
  }
  return text;
}

std::string describe(const CryEpisodeChanged& e) {
  if (!e.cry.crying) return "crying ended";
  char confidence[16];
  // Two decimals: a confidence of 0.8123 shows as 0.81.
  std::snprintf(confidence, sizeof confidence, "%.2f", e.cry.confidence);
  const std::string cause(rawValue(e.cry.cause));
  const std::string crying = "crying (" + cause + ", confidence " + confidence + ")";
  // A start names its cause in both parts. A refresh or a new cause gives only the crying part,
  // and an end gives "crying ended".
  if (e.cry.change == CryState::Change::started) return "cry episode started (" + cause + "), " + crying;
  return crying;
}

std::string describe(const DetectorHealthChanged& e) { return "detector " + tolly::describe(e.health); }

}  // namespace

std::string eventText(const WatcherEvent& event) {
  return "camera " + cameraOf(event).string() + ": " +
         std::visit([](const auto& e) { return describe(e); }, event);
}

}  // namespace tolly
