#pragma once

#include "core/model/CameraConfig.h"
#include "core/model/UUID.h"
#include "server/pairing/PairingManager.h"
#include "server/relay/RelayStatus.h"
#include "server/storage/DeviceRecord.h"
#include "server/watch/WatcherSnapshot.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <vector>

namespace tolly {

class TollyMacServer;

// Everything one refresh of the tray shows: the server's snapshot
// (TollyMacServer::snapshot), taken on the server's event loop and handed to
// the Qt thread as a value.
struct HubReading {
  std::vector<WatcherSnapshot> snapshots;
  std::vector<DeviceRecord> devices;
  std::optional<PairingManager::Current> pairingCode;
  RelayStatus relay;
  std::vector<std::string> alertChannels;  // "ntfy: ...", "MQTT: ..." lines.
  std::string pushStatus;                  // With the latest delivery problem.
  bool deliveryTrouble = false;            // Push or the desktop failed the last alert.
  std::vector<CameraConfig> cameras;  // Stored, in order.
  std::vector<UUID> pendingPasswords;  // Keyring reads still out.
  double now = 0;                      // The server clock when read.
  std::string lastNight;  // "Last night: ...", why the history is off, or empty.

  // Reads it. Runs on the server's event loop.
  static asio::awaitable<HubReading> read(TollyMacServer& server);
};

}  // namespace tolly
