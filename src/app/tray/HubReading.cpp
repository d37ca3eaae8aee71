#include "app/tray/HubReading.h"

#include "app/tray/LastNightLine.h"

#include "server/TollyMacServer.h"
#include "server/alerts/AlertCenter.h"
#include "server/storage/Store.h"

namespace tolly {

asio::awaitable<HubReading> HubReading::read(TollyMacServer& server) {
  HubReading reading;
  auto snapshots = server.snapshots();
  reading.snapshots = co_await std::move(snapshots);
  reading.devices = server.store().devices();
  reading.pairingCode = server.pairing().current();
  reading.relay = server.relayStatus();
  reading.alertChannels = server.alertChannelStatus();
  reading.pushStatus = server.pushStatus();
  reading.deliveryTrouble = server.alerts().pushProblem().has_value();
  reading.cameras = server.store().cameras();
  reading.pendingPasswords = server.secrets().pendingIDs();
  reading.now = server.clock().now();
  reading.lastNight = lastNightLine(server.lastNight(), server.historyProblem());
  co_return reading;
}

}  // namespace tolly
