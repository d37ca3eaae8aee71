#pragma once

#include <optional>
#include <string>

namespace tolly::relay {

// One bounded look at a camera before its connection is handed to rtspsrc,
// which reads an answer of any size (a camera declaring a 1.5 GB answer
// grew the relay by as much) and a header line that never ends (a core
// kept busy). An anonymous DESCRIBE is sent and only the head of the answer
// is read: a line longer than kMostLineBytes, a head longer than
// kMostHeadBytes, a body announced larger than kMostBodyBytes, bytes that are
// not RTSP, or no complete head within kSeconds are refused. Any status
// passes: the login and the rest are rtspsrc's.
//
// rtsps:// cameras are not looked at (their answers are behind TLS). The
// connection itself then runs through a CameraProxy, which holds every
// answer, rtsps:// ones too, to the same bounds.
namespace CameraPreflight {

inline constexpr std::size_t kMostLineBytes = 8 * 1024;
inline constexpr std::size_t kMostHeadBytes = 64 * 1024;
inline constexpr long long kMostBodyBytes = 1024 * 1024;
inline constexpr unsigned kSeconds = 10;

// Why the camera's answer is refused ("Camera's answer is not valid RTSP",
// "Camera's answer never ended"), or nullopt when it is within bounds or
// could not be had at all (a connection failure is rtspsrc's to report).
// Blocks up to about 2 × kSeconds; any thread.
std::optional<std::string> check(const std::string& url);

}  // namespace CameraPreflight
}  // namespace tolly::relay
