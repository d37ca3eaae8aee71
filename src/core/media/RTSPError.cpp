/*
 * Turns each error kind into the sentence a parent reads. Only streamInfo and other carry the
 * message, and only other adds the numeric code. The return after the switch covers a kind value
 * outside the enumerators.
 */
#include "core/media/RTSPError.h"

namespace tolly {

std::string RTSPError::description() const {
  switch (kind) {
    case Kind::streamInfo: return "Could not read the stream (" + message + ")";
    case Kind::other: return "Could not connect (" + message + ", " + std::to_string(code) + ")";
    case Kind::needsLogin: return "Wrong username or password";
    case Kind::forbidden: return "This account cannot view the stream";
    case Kind::notFound: return "No stream at that path";
    case Kind::refused: return "Camera refused the connection";
    case Kind::unreachable: return "Cannot reach the camera";
    case Kind::timedOut: return "Camera did not answer";
    case Kind::noStreams: return "No audio or video in the stream";
    case Kind::stopped: return "Stopped";
    case Kind::invalidAnswer: return "Camera's answer is not valid RTSP";
    case Kind::endlessAnswer: return "Camera's answer never ended";
  }
  return "Could not connect";
}

}  // namespace tolly
