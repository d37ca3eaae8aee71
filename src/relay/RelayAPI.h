#pragma once

#include "relay/RelayFile.h"
#include "relay/RelayMounts.h"
#include "relay/WhepEndpoint.h"

#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <mutex>
#include <string>
#include <vector>

namespace tolly::relay {

// The relay's control API on the loopback address: GET /v3/paths/list with
// Basic authentication by a user allowed the API, answering each path's
// name, whether its camera stream is up, and its readers; beside them, why a
// path does not stream ("sourceError": {"kind", "text"}) and why the last
// configuration file was refused ("configError"). Anything else gets 404 or
// 401. With a WhepEndpoint set, POST and DELETE under /v3/whep/ are its
// WHEP signalling, for the same users. Connections are served on GIO's
// worker threads.
class RelayAPI {
public:
  // Listens on `file`'s API address; answers from `mounts`, which must
  // outlive it.
  RelayAPI(const RelayFile& file, GstRTSPServer* server, const RelayMounts& mounts);
  ~RelayAPI();
  RelayAPI(const RelayAPI&) = delete;
  RelayAPI& operator=(const RelayAPI&) = delete;

  // Starts listening; the reason on failure.
  std::string start();

  // A new configuration's users. Any thread.
  void setUsers(std::vector<RelayFile::User> users);
  // Why the newest configuration file was refused; empty once one is taken.
  // Any thread.
  void setConfigError(std::string reason);
  // Serves WHEP through `whep`, which must outlive this; before start().
  void setWhep(WhepEndpoint* whep) { whep_ = whep; }

private:
  static gboolean onConnection(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer self);
  std::string answer(const std::string& request, const std::string& body) const;
  bool allowed(const std::string& request) const;
  std::string answerWhep(const std::string& line, const std::string& request, const std::string& body) const;
  std::string pathsJSON() const;

  const std::string host_;  // Constant after construction.
  const std::uint16_t port_;
  GstRTSPServer* server_;  // Not owned.
  const RelayMounts& mounts_;
  GSocketService* service_ = nullptr;
  WhepEndpoint* whep_ = nullptr;

  mutable std::mutex mutex_;  // Guards the fields below.
  std::vector<RelayFile::User> users_;
  std::string configError_;
};

}  // namespace tolly::relay
