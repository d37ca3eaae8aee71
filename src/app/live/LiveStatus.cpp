/*
 * Maps a live window's inputs to its three lines, in a fixed order. A reason the camera cannot be
 * opened hides everything else. Next, a pending lookup shows "Connecting...". Otherwise the
 * connection kind picks the state line, and picture and camera-sound lines are filled only while
 * live.
 */
#include "app/live/LiveStatus.h"

#include <cmath>

namespace tolly {
namespace {

std::string soundLine(const LiveStatus::Inputs& in) {
  // Nothing can be heard here whatever the camera sends: that comes first.
  if (in.speakerFailure) return "Sound: " + *in.speakerFailure;
  // Only the three fault kinds produce a line; silent, ok and unknown give an empty string, which
  // the window hides.
  switch (in.cameraSound.kind) {
    case AudioHealth::Kind::noTrack: return "Sound: no audio track";
    case AudioHealth::Kind::noPackets: return "Sound: no audio arriving";
    case AudioHealth::Kind::decodeFailing: return "Sound: " + in.cameraSound.message;
    // A quiet room is not a fault.
    case AudioHealth::Kind::silent:
    case AudioHealth::Kind::ok:
    case AudioHealth::Kind::unknown: break;
  }
  return {};
}

}  // namespace

LiveStatus LiveStatus::of(const Inputs& in) {
  LiveStatus s;
  if (in.unavailable) {
    s.state = *in.unavailable;
    return s;
  }
  // Set before the resolving check, so a speaker fault shows while connecting or retrying too;
  // when live, soundLine gives this same text.
  if (in.speakerFailure) s.sound = "Sound: " + *in.speakerFailure;
  if (in.resolving) {
    s.state = "Connecting...";
    return s;
  }
  switch (in.connection.kind) {
    case ConnectionState::Kind::connecting: s.state = "Connecting..."; break;
    case ConnectionState::Kind::retrying: s.state = "Retrying: " + in.connection.reason; break;
    case ConnectionState::Kind::needsLogin: s.state = "Needs password"; break;
    case ConnectionState::Kind::live:
      s.state = "Live";
      if (!in.pictureSinceConnect) {
        s.picture = "No picture yet";
      } else if (in.pictureAge && *in.pictureAge >= kStalePictureAfter) {
        // The age is floored: 5.9 s reads "5 s". The line starts at kStalePictureAfter, 5 s.
        s.picture = "No new picture for " + std::to_string(std::lround(std::floor(*in.pictureAge))) + " s";
      }
      s.sound = soundLine(in);
      break;
  }
  return s;
}

}  // namespace tolly
