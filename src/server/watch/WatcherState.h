#pragma once

#include <string>
#include <string_view>

namespace tolly {

// How the hub sees one watched camera, derived by its CameraWatcher from the
// source's connection and the detector's health. Plain value; any thread.
struct WatcherState {
  enum class Kind { retrying, classifierStalled, connecting, watching, needsLogin };

  Kind kind = Kind::connecting;
  std::string reason;  // retrying: why (credentials scrubbed); classifierStalled: the detector's message.
  double nextAt = 0;   // retrying: clock time of the next connection attempt.

  static WatcherState retrying(std::string reason, double nextAt) {
    return {Kind::retrying, std::move(reason), nextAt};
  }
  static WatcherState classifierStalled(std::string message) {
    return {Kind::classifierStalled, std::move(message), 0};
  }
  static WatcherState connecting() { return {}; }
  static WatcherState watching() { return {Kind::watching, {}, 0}; }
  static WatcherState needsLogin() { return {Kind::needsLogin, {}, 0}; }

  // The case name: "retrying", "classifierStalled", "connecting", "watching", "needsLogin".
  std::string_view code() const;
  // The stream itself is up (watching, or watching with a stalled detector).
  bool isLive() const { return kind == Kind::watching || kind == Kind::classifierStalled; }

  // Every payload counts: two retries with different nextAt are different states.
  friend bool operator==(const WatcherState&, const WatcherState&) = default;
};

}  // namespace tolly
