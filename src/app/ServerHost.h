#pragma once

#include "app/LaunchOptions.h"
#include "core/model/EventLoop.h"
#include "core/model/SystemClock.h"
#include "server/SleepInhibitor.h"
#include "server/alerts/DesktopNotifier.h"
#include "server/watch/DetectorSettings.h"

#include <memory>
#include <string>

namespace tolly {

class TollyMacServer;

// The event loop, clock and server one face of the hub runs: both faces
// build the server from the launch options here, the same way, and keep the
// engine's flight log in its data folder. Owned by the face on its main
// thread; the server itself may be called from any thread.
class ServerHost {
public:
  // What a face puts in place of the production parts.
  struct FaceParts {
    std::string face;                                 // "headless" or "tray", for the flight log.
    std::shared_ptr<DesktopNotifier> desktop;          // Absent: notify-send.
    std::shared_ptr<SleepInhibitor> inhibitor;         // Absent: logind.
    std::shared_ptr<DetectorSettings> detectorSettings;  // Absent: talking alerts on.
  };

  // Starts the loop and constructs the server (nothing is started). Throws
  // what construction throws: StoreError when the data folder cannot be used.
  ServerHost(const LaunchOptions& options, FaceParts parts);
  ~ServerHost();  // close().
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

  EventLoop& loop() { return loop_; }
  const std::shared_ptr<SystemClock>& clock() const { return clock_; }
  TollyMacServer& server() { return *server_; }

  // Ends the loop, then destroys the server. Call once the server's stop has
  // finished or was abandoned. Idempotent.
  void close();

private:
  EventLoop loop_{2};
  std::shared_ptr<SystemClock> clock_;
  std::unique_ptr<TollyMacServer> server_;
};

}  // namespace tolly
