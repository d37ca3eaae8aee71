#pragma once

#include "relay/RelayFile.h"

#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <string>
#include <vector>

namespace tolly::relay {

// The relay's control API on the loopback address: GET /v3/paths/list with
// Basic authentication by a user allowed the API, answering each path's
// name, whether its camera stream is up, and its readers. Anything else gets
// 404 or 401. Connections are served on GIO's worker threads.
class RelayAPI {
public:
  RelayAPI(const RelayFile& file, GstRTSPServer* server);
  ~RelayAPI();
  RelayAPI(const RelayAPI&) = delete;
  RelayAPI& operator=(const RelayAPI&) = delete;

  // Starts listening; the reason on failure.
  std::string start();

  // Runs on the RTSP server's threads: a path's camera stream came up or went away.
  static void setReady(const std::string& path, bool ready);

private:
  static gboolean onConnection(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer self);
  std::string answer(const std::string& request) const;
  std::string pathsJSON() const;

  const RelayFile file_;
  GstRTSPServer* server_;  // Not owned.
  GSocketService* service_ = nullptr;
};

}  // namespace tolly::relay
