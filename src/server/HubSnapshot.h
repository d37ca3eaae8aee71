#pragma once

#include "core/model/CameraConfig.h"
#include "core/model/UUID.h"
#include "server/history/NightSummary.h"
#include "server/pairing/PairingManager.h"
#include "server/relay/RelayStatus.h"
#include "server/storage/DeviceRecord.h"
#include "server/watch/WatcherSnapshot.h"

#include <optional>
#include <string>
#include <vector>

namespace tolly {

// What a face shows of the hub, read together at one moment on the event
// loop (TollyMacServer::snapshot), so a refresh never mixes two moments or
// reaches into the server's parts. Plain value.
struct HubSnapshot {
  std::vector<WatcherSnapshot> watchers;
  std::vector<CameraConfig> cameras;  // Stored, in order.
  std::vector<DeviceRecord> devices;
  std::optional<PairingManager::Current> pairingCode;
  RelayStatus relay;
  std::string pushStatus;                  // With the latest delivery problem.
  std::vector<std::string> alertChannels;  // "ntfy: ...", "MQTT: ..." lines.
  bool deliveryTrouble = false;            // Push or the desktop failed the last alert.
  std::vector<UUID> pendingPasswords;      // Keyring reads still out.
  double now = 0;                          // The server clock when read.
  std::optional<NightSummary> lastNight;   // Absent while the history is off...
  std::optional<std::string> historyProblem;  // ...and this says why.
};

}  // namespace tolly
