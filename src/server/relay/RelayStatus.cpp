/*
 * Translates the relay's status values into the hub's words: state names for text, and a camera
 * failure the relay reports into the connection state a direct reader would show.
 */
#include "server/relay/RelayStatus.h"

#include "core/media/RTSPError.h"
#include "core/model/EnumNames.h"

namespace tolly {
namespace {

// The relay's names for why it could not reach a camera.
constexpr auto kSourceErrors = enumNames<RTSPError::Kind>({
    {RTSPError::Kind::refused, "refused"},
    {RTSPError::Kind::unreachable, "unreachable"},
    {RTSPError::Kind::timedOut, "timedOut"},
    {RTSPError::Kind::notFound, "notFound"},
    {RTSPError::Kind::forbidden, "forbidden"},
    {RTSPError::Kind::invalidAnswer, "invalidAnswer"},
    {RTSPError::Kind::endlessAnswer, "endlessAnswer"},
});

}  // namespace

const char* stateName(RelayStatus::State state) {
  switch (state) {
    case RelayStatus::State::off: return "off";
    case RelayStatus::State::unavailable: return "unavailable";
    case RelayStatus::State::starting: return "starting";
    case RelayStatus::State::running: return "running";
    case RelayStatus::State::restarting: return "restarting";
  }
  // Reached only for a value outside the enum's five cases, which then reads as "off".
  return "off";
}

ConnectionState cameraConnectionBehind(const RelayPathStatus::SourceError& error, double retryIn) {
  if (error.kind == "login") return ConnectionState{ConnectionState::Kind::needsLogin, {}, 0};
  // A name outside the table, such as "connect", "config" or "other", finds no kind, so the
  // relay's own text is shown; "timedOut" gets the hub's own description of that failure.
  const auto kind = kSourceErrors.parse(error.kind);
  return ConnectionState::retrying(kind ? RTSPError{*kind, 0, {}}.description() : error.text, retryIn);
}

}  // namespace tolly
