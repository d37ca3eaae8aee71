#include "app/StatusLines.h"

#include "core/model/PrintableText.h"
#include "server/TollyMacServer.h"

#include <cstdio>
#include <mutex>

namespace tolly {
namespace statusLines {

std::string listening(std::uint16_t port) {
  return std::string("Tolly Mac ") + TollyMacServer::version + " listening on port " +
         std::to_string(port);
}

std::string relay(const RelayStatus& status) {
  // Off by choice: no port is in use and nothing needs saying.
  if (status.state == RelayStatus::State::off && status.reason == "Relay is off") return "Relay: off";
  std::string line = std::string("Relay: ") + stateName(status.state);
  if (status.usable) line += ", usable";
  line += " on port " + std::to_string(status.rtspPort);
  if (status.reason) line += " (" + *status.reason + ")";
  return line;
}

std::string bonjour(bool advertised) {
  return std::string("Bonjour _tolly._tcp: ") + (advertised ? "advertised" : "not yet");
}

std::string health(const HealthDTO& health) {
  std::string line = "Health: " + health.status + " ";
  for (std::size_t i = 0; i < health.cameras.size(); ++i) {
    if (i > 0) line += "; ";
    line += health.cameras[i].summary;
  }
  if (health.relay) {
    const RelayHealthDTO& r = *health.relay;
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on " " + string.
    line.append(" | relay ").append(r.state);
    if (!r.usable) line.append(" (not used)");
    line.append(" ").append(std::to_string(r.camerasReady)).append("/").append(
        std::to_string(r.cameras));
  }
  for (const auto& channel : health.alertChannels) line.append(" | ").append(channel);
  return line;
}

}  // namespace statusLines

void printLine(const std::string& raw) {
  // Camera names come from a hand-edited file: one status line stays one line.
  const std::string line = printable(raw);
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tolly
