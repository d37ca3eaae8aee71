#include "server/relay/RelayStatus.h"

#include "core/media/RTSPError.h"

namespace tolly {

const char* stateName(RelayStatus::State state) {
  switch (state) {
    case RelayStatus::State::off: return "off";
    case RelayStatus::State::unavailable: return "unavailable";
    case RelayStatus::State::starting: return "starting";
    case RelayStatus::State::running: return "running";
    case RelayStatus::State::restarting: return "restarting";
  }
  return "off";
}

ConnectionState cameraConnectionBehind(const RelayPathStatus::SourceError& error, double retryIn) {
  if (error.kind == "login") return ConnectionState{ConnectionState::Kind::needsLogin, {}, 0};
  static const std::map<std::string, RTSPError::Kind> kKinds = {
      {"refused", RTSPError::Kind::refused},   {"unreachable", RTSPError::Kind::unreachable},
      {"timedOut", RTSPError::Kind::timedOut}, {"notFound", RTSPError::Kind::notFound},
      {"forbidden", RTSPError::Kind::forbidden}, {"invalidAnswer", RTSPError::Kind::invalidAnswer},
      {"endlessAnswer", RTSPError::Kind::endlessAnswer},
  };
  const auto kind = kKinds.find(error.kind);
  return ConnectionState::retrying(kind != kKinds.end() ? RTSPError{kind->second, 0, {}}.description() : error.text, retryIn);
}

}  // namespace tolly
