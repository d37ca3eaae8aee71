/*
 * Tests LiveStatus::of, which turns a live window's inputs into its three text lines: state,
 * picture and sound. The cases fix the precedence. An unavailable reason replaces everything, the
 * connection decides the state line, and the picture line speaks only when live. A failed speaker
 * outranks the camera's own sound problem.
 */
#include "app/live/LiveStatus.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

using Kind = ConnectionState::Kind;

// A live connection with no reason and no retry time.
ConnectionState live() { return {Kind::live, {}, 0}; }

TEST(LiveStatusTest, SaysWhatTheWindowCannotShow) {
  // A picture 7.6 s old reads "No new picture for 7 s", rounded down to whole seconds, while 0.04
  // s shows nothing. A retrying camera shows no picture line even after a picture came, and a
  // silent room is no sound problem.
  const struct {
    const char* name;
    LiveStatus::Inputs in;
    LiveStatus want;
  } kCases[] = {
      {"asking the server", {.resolving = true}, {"Connecting...", "", ""}},
      {"no password to open it with",
       {.unavailable = "Needs password: the keyring has not answered (check for a keyring unlock dialog)",
        .speakerFailure = "no sound server"},
       {"Needs password: the keyring has not answered (check for a keyring unlock dialog)", "", ""}},
      {"live, waiting for the first picture", {.connection = live()}, {"Live", "No picture yet", ""}},
      {"live and showing", {.connection = live(), .pictureSinceConnect = true, .pictureAge = 0.04},
       {"Live", "", ""}},
      {"picture stuck", {.connection = live(), .pictureSinceConnect = true, .pictureAge = 7.6},
       {"Live", "No new picture for 7 s", ""}},
      {"camera down",
       {.connection = ConnectionState::retrying("Camera refused the connection", 2.2), .pictureSinceConnect = true},
       {"Retrying: Camera refused the connection", "", ""}},
      {"login refused", {.connection = {Kind::needsLogin, {}, 0}}, {"Needs password", "", ""}},
      {"no speaker beats the camera's sound",
       {.connection = live(), .pictureSinceConnect = true, .cameraSound = {AudioHealth::Kind::noTrack, {}},
        .speakerFailure = "Audio could not start: Connection refused"},
       {"Live", "", "Sound: Audio could not start: Connection refused"}},
      {"no speaker while connecting",
       {.connection = {Kind::connecting, {}, 0}, .speakerFailure = "Audio could not start: Connection refused"},
       {"Connecting...", "", "Sound: Audio could not start: Connection refused"}},
      {"camera without microphone",
       {.connection = live(), .pictureSinceConnect = true, .cameraSound = {AudioHealth::Kind::noTrack, {}}},
       {"Live", "", "Sound: no audio track"}},
      {"sound not decoding",
       {.connection = live(), .pictureSinceConnect = true, .cameraSound = AudioHealth::decodeFailing("bad AAC")},
       {"Live", "", "Sound: bad AAC"}},
      {"quiet room", {.connection = live(), .pictureSinceConnect = true, .cameraSound = {AudioHealth::Kind::silent, {}}},
       {"Live", "", ""}},
  };
  // Each line is compared on its own so a failure names the line that differs.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const LiveStatus got = LiveStatus::of(c.in);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.picture, c.want.picture);
    EXPECT_EQ(got.sound, c.want.sound);
  }
}

}  // namespace
}  // namespace tolly
