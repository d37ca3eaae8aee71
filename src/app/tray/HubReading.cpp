/*
 * Turns one server snapshot into the tray's reading on the server's loop. It moves each field over
 * and formats the last-night line there, so the Qt thread receives a finished value.
 */
#include "app/tray/HubReading.h"

#include "app/tray/LastNightLine.h"

#include "server/TollyMacServer.h"

namespace tolly {

asio::awaitable<HubReading> HubReading::read(TollyMacServer& server) {
  auto read = server.snapshot();
  HubSnapshot s = co_await std::move(read);
  HubReading reading;
  reading.snapshots = std::move(s.watchers);
  reading.devices = std::move(s.devices);
  reading.pairingCode = std::move(s.pairingCode);
  reading.relay = std::move(s.relay);
  reading.alertChannels = std::move(s.alertChannels);
  reading.pushStatus = std::move(s.pushStatus);
  reading.deliveryTrouble = s.deliveryTrouble;
  reading.cameras = std::move(s.cameras);
  reading.pendingPasswords = std::move(s.pendingPasswords);
  reading.now = s.now;
  // A history problem replaces the summary; when there is neither, the line is empty.
  reading.lastNight = lastNightLine(s.lastNight, s.historyProblem);
  co_return reading;
}

}  // namespace tolly
