#pragma once

// The state HTTPServer shares with its connections and callbacks; private
// to the http folder.

#include "core/diagnostics/Log.h"
#include "server/http/HTTPServer.h"

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <map>
#include <mutex>

namespace tolly {

class HTTPConnection;

const Logger& httpLog();

struct HTTPServer::Core : std::enable_shared_from_this<HTTPServer::Core> {
  using Strand = asio::strand<asio::io_context::executor_type>;

  Core(asio::io_context& context, TollyClock& clock, Options options, Routes routes,
       std::unique_ptr<ServiceAdvertiser> advertiser);

  // Strand only.
  void armAccept();
  void acceptReady();
  void admit(int fd);
  void forget(std::uint64_t id, bool counted, const std::string& group);
  // Closes the counted connection that has waited longest without a byte
  // for its request; false when every one is past its request already.
  bool evictQuietest();
  // Closes the oldest refused connection still draining.
  void dropOldestRefusal();
  void noteAdvertiser(const ServiceAdvertiser::State& state);
  void stopHere();

  // Constant after construction.
  asio::io_context& context;
  Strand strand;
  TollyClock& clock;
  const Options options;
  const Routes routes;
  const std::unique_ptr<ServiceAdvertiser> advertiser;

  // Strand only.
  asio::ip::tcp::acceptor acceptor;
  HostPolicy hostPolicy;  // options.hostPolicy plus the names the daemon registered.
  std::map<std::uint64_t, std::shared_ptr<HTTPConnection>> connections;
  std::map<std::string, int> perPeer;  // Counted connections per peer group.
  int counted = 0;                     // Connections within the limits.
  int refused = 0;                     // Refused connections still draining.
  std::uint64_t nextID = 0;
  bool listening = false;
  bool stopped = false;
  int loggedAcceptError = 0;  // The accept failure already logged; 0 once one succeeds.
  std::shared_ptr<ScheduledCall> acceptPause;
  std::string advertiserProblem;  // Logged once per change.
  bool advertiserStarted = false;

  mutable std::mutex stateLock;  // Guards the fields below, read from any thread.
  std::uint16_t port = 0;
  bool bonjourAdvertised = false;
  std::string advertisedName;
};

}  // namespace tolly
