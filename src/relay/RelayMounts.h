#pragma once

#include "relay/RelayFile.h"
#include "relay/RelayUpstream.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tolly::relay {

// The paths the relay serves: each path's upstream and its mount on the RTSP
// server. apply() moves from one configuration to the next touching only the
// paths that changed, so readers of the others keep playing; readers of a
// changed or removed path are dropped.
//
// apply(), stop() and closeReaders() run on the main context; upstream() and
// states() on any thread.
class RelayMounts {
public:
  explicit RelayMounts(GstRTSPServer* server);  // Keeps a reference to `server`.
  ~RelayMounts();
  RelayMounts(const RelayMounts&) = delete;
  RelayMounts& operator=(const RelayMounts&) = delete;

  // `silenceLimitSeconds` applies to the paths this call adds. `leftOut`
  // are the file's paths that could not be taken: listed, never served.
  void apply(const std::vector<RelayFile::Path>& paths, int silenceLimitSeconds,
             const std::vector<RelayFile::LeftOut>& leftOut = {});
  // Closes every camera connection; the paths stay mounted.
  void stop();

  // The upstream serving `name`, or null for an unknown path.
  std::shared_ptr<RelayUpstream> upstream(const std::string& name) const;
  // A path as the API reports it.
  struct PathState {
    std::string name;
    bool ready = false;
    // Why it does not stream: its camera's last failure, or why the file's
    // entry was refused (kind "config").
    std::optional<RelayUpstream::Failure> failure;
  };
  // Every path, served ones first in file order, then those left out.
  std::vector<PathState> states() const;

  // Closes the connections of readers of `path`.
  void closeReaders(const std::string& path);

  // Tags `client` as a reader of `path`, so closeReaders finds it. Client thread.
  static void noteReader(GstRTSPClient* client, const std::string& path);

private:
  GstRTSPServer* const server_;

  mutable std::mutex mutex_;  // Guards the fields below.
  std::vector<std::shared_ptr<RelayUpstream>> upstreams_;  // In file order.
  std::vector<RelayFile::LeftOut> leftOut_;
};

}  // namespace tolly::relay
