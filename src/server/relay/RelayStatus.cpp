#include "server/relay/RelayStatus.h"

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

}  // namespace tolly
