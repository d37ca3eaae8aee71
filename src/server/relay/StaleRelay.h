#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>

namespace tolly {

// The decisions behind removing a relay left over from an earlier run: which
// process "relay.pid" names, and whether that process is a relay at all, so a
// pid reused by another program is never signalled. Pure; any thread.
namespace StaleRelay {

// The pid file's number: trimmed, an optional sign, a signed 32-bit decimal;
// none for anything else or a number not above 1.
std::optional<pid_t> parsePidFile(std::string_view text);

// Whether a process's executable (as /proc/PID/exe names it, " (deleted)"
// appended when the file was replaced or removed since it started) is a relay
// program: file name "mediamtx" or "tolly-relay". The same test guards the
// stale check and the kill at stop.
bool isRelayExecutable(std::string_view executable);

}  // namespace StaleRelay
}  // namespace tolly
