#pragma once

#include "relay/RelayFile.h"
#include "relay/RelayMounts.h"
#include "relay/WebRtcFeed.h"
#include "relay/WhepSession.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolly::relay {

// The relay's WHEP signalling, reached through its loopback API only (the
// hub checks the phone's token and forwards): a browser's offer for a path
// opens a WhepSession, answered with its SDP and a location to end it by.
// Each session belongs to the phone the hub names; sessions of a phone or a
// path the configuration no longer has end at once (keepOnly), as do
// sessions whose browser went away or never connected, and a path's
// sessions whose sound stopped (their feed failed), with the reason; the
// next offer for the path then makes a new feed.
//
// post() and remove() run on the API's worker threads; keepOnly() and
// stop() on the main context.
class WhepEndpoint {
public:
  static constexpr std::size_t kMostSessionsPerDevice = 4;
  static constexpr std::size_t kMostSessions = 16;
  // The UDP ports the sessions take, from the configured first one: a
  // session takes one per address it listens on.
  static constexpr unsigned kUDPPorts = 64;
  // A session whose browser has not connected by then is ended.
  static constexpr int kConnectSeconds = 15;
  static constexpr const char* kPrefix = "/v3/whep/";

  WhepEndpoint(const RelayMounts& mounts, WhepSession::Network network);
  ~WhepEndpoint();
  WhepEndpoint(const WhepEndpoint&) = delete;
  WhepEndpoint& operator=(const WhepEndpoint&) = delete;

  struct Reply {
    int status = 200;
    std::string body;         // JSON {"error": ...}, or the answer SDP.
    std::string location;     // For 201: the session's URL path.
  };

  // POST /v3/whep/<path>[?video=0] by phone `device`, one of `phones` (the
  // configuration's users other than the hub).
  Reply post(const std::string& path, const std::string& device, bool video, const std::string& offer);
  // DELETE /v3/whep/<path>/<session> by phone `device`.
  Reply remove(const std::string& path, const std::string& session, const std::string& device);

  // A new configuration: ends the sessions of phones not among `users` and
  // of paths no longer served by the same camera connection.
  void keepOnly(const std::vector<RelayFile::User>& users);
  // Ends every session.
  void stop();

  // Sessions per path, for the path list's readers.
  std::map<std::string, int> sessionsPerPath() const;

private:
  struct Entry {
    std::string path;
    std::string device;
    std::shared_ptr<RelayUpstream> upstream;
    const WebRtcFeed* feed;  // Kept alive by the session.
    std::unique_ptr<WhepSession> session;
  };

  void end(const std::string& id, const std::string& why);  // Any thread.
  void feedStopped(const std::string& path, const std::string& why);  // Any thread.
  std::shared_ptr<WebRtcFeed> feedFor(const std::shared_ptr<RelayUpstream>& upstream, std::string& why);

  std::mutex feedMutex_;  // Held while a path's feed is made, so it is made once.

  const RelayMounts& mounts_;
  const WhepSession::Network network_;

  mutable std::mutex mutex_;  // Guards the fields below.
  std::map<std::string, Entry> sessions_;
  std::map<std::string, std::weak_ptr<WebRtcFeed>> feeds_;  // One encoder per path.
  std::vector<std::string> phones_;
  std::size_t opening_ = 0;  // Offers being answered, counted against the limits.
  std::map<std::string, std::size_t> openingFor_;
};

}  // namespace tolly::relay
