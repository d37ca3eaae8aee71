#pragma once

#include "core/audio/AudioHealth.h"
#include "core/media/ConnectionState.h"

#include <optional>
#include <string>

namespace tolly {

// The lines a live window shows under its picture, from what the server,
// the camera session, the view and the speaker report. Empty lines are
// hidden. Pure: the window gathers the inputs.
struct LiveStatus {
  // A picture older than this while live is called out.
  static constexpr double kStalePictureAfter = 5;

  struct Inputs {
    bool resolving = false;                  // Asking the server where to read.
    std::optional<std::string> unavailable = std::nullopt;  // Why the camera cannot be opened now.
    ConnectionState connection = {};
    bool pictureSinceConnect = false;        // A frame was shown on this connection.
    std::optional<double> pictureAge = std::nullopt;  // Seconds since the newest frame.
    AudioHealth cameraSound = {};
    std::optional<std::string> speakerFailure = std::nullopt;  // Why this computer cannot play sound.
  };

  std::string state;    // "Connecting...", "Live", "Retrying: <reason>", "Needs password"
  std::string picture;  // "No picture yet", ...
  std::string sound;    // "Sound: <why not>"

  static LiveStatus of(const Inputs& in);
  friend bool operator==(const LiveStatus&, const LiveStatus&) = default;
};

}  // namespace tolly
