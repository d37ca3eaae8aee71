#pragma once

#include "core/model/TollyClock.h"
#include "server/api/TollyAPI.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/HostPolicy.h"
#include "server/http/ServiceAdvertiser.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolly {

// The phone API's listener. It accepts TCP connections within the
// connection limits, reads one request per connection through HTTPParser,
// checks its Host and the caller's preflight as soon as the head is known,
// hands the complete request to the caller's handler, writes the one answer
// and closes after a short drain. It knows nothing of routes: the router
// plugs in through Routes. Optionally advertises itself by DNS-SD.
//
// Listener, connections and timers live on one strand ("tollymac.http").
// start(), stop(), port() and bonjourAdvertised() may be called from any
// thread; stop() must not be awaited from inside a handler.
class HTTPServer {
public:
  // Early check of a head, on the server's strand; must be quick. A
  // response ends the request with it and its body is never read.
  using Preflight =
      std::function<std::optional<HTTPResponse>(const HTTPRequestHead& head, const std::string& peer)>;
  // Answers a complete request; runs off the strand, may take its time. The
  // awaitable it returns must not refer to the function object itself.
  using Handler = std::function<asio::awaitable<HTTPResponse>(HTTPRequest request)>;

  // Where the router plugs in. Absent functions answer 404 "Not found".
  struct Routes {
    Preflight preflight;
    Handler handler;
  };

  struct Options {
    std::uint16_t port = 0;                  // 0: the system chooses.
    std::optional<std::string> bindAddress;  // Absent: every interface.
    // Open at once, over all peers. When all are taken, a new connection
    // takes the place of the one still waiting for its request that has been
    // silent longest, so idle connections cannot lock the phones out.
    int maxConnections = 64;
    int maxConnectionsPerPeer = 16;          // Open at once from one peer (peerGroup).
    double requestTimeout = 10.0;  // Seconds from accept until the request is complete.
    double drainTime = 1.0;        // Seconds an answered connection is read and discarded.
    double acceptPause = 0.5;      // Seconds accepting rests when descriptors run out.
    std::optional<std::string> bonjourName;  // Absent: no advertisement.
    std::string bonjourType = TollyAPI::bonjourType;
    HostPolicy hostPolicy = HostPolicy::forThisMac();
  };

  // `clock` must outlive the server. `advertiser` is used when
  // `options.bonjourName` is present; without one nothing is advertised.
  HTTPServer(asio::io_context& context, TollyClock& clock, Options options, Routes routes = {},
             std::unique_ptr<ServiceAdvertiser> advertiser = nullptr);
  ~HTTPServer();  // Stops what is still running; prefer stop() first.
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds and listens; returns the bound port. Throws std::system_error
  // with the reason when the port cannot be taken.
  asio::awaitable<std::uint16_t> start();
  // Closes the listener and every connection and withdraws the
  // advertisement. Done when it returns; idempotent.
  asio::awaitable<void> stop();

  // What the per-peer limit counts as one peer: an IPv4 address, or the /64
  // of an IPv6 address (one home network hands each device a whole /64, so
  // one device can speak from countless addresses in it).
  static std::string peerGroup(const std::string& peer);

  std::uint16_t port() const;        // 0 until listening.
  bool bonjourAdvertised() const;    // The DNS-SD registration stands now.
  // The service name the daemon registered, which differs from the
  // configured one after a collision; empty until advertised.
  std::string advertisedName() const;

  struct Core;  // Shared with connections and callbacks that may outlive a stop.

private:
  std::shared_ptr<Core> core_;
};

}  // namespace tolly
