/*
 * Runs the phone API's listener on one strand. start() opens the listening socket on the strand,
 * publishes the port and arms acceptReady(), which takes every pending connection and hands each
 * to admit(). admit() either counts a connection within the global and per-peer limits, evicting
 * the quietest idle one when all places are taken, or creates an uncounted one that is answered
 * 503 at once; forget() undoes that bookkeeping. Advertiser reports and the accept pause come back
 * through weak pointers posted onto the strand. stopHere() is the shutdown path for both stop()
 * and the destructor, and port, advertised state and name are the only fields other threads read,
 * under stateLock.
 */
#include "server/http/HTTPServer.h"

#include "core/model/ThreadContract.h"
#include "server/http/HTTPConnection.h"
#include "server/http/HTTPServerCore.h"
#include "server/platform/ListeningSocket.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace tolly {
namespace {

// The peer's address without port; an IPv4 peer reaching the dual-stack
// socket ("::ffff:a.b.c.d") counts as its IPv4 address.
std::string peerAddress(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

std::string HTTPServer::peerGroup(const std::string& peer) {
  std::error_code ec;
  const auto address = asio::ip::make_address(peer, ec);
  // Anything that does not parse, and every IPv4 address, is its own group unchanged.
  if (ec || !address.is_v6()) return peer;
  const auto v6 = address.to_v6();
  // A v4-mapped address gives the same plain IPv4 text that peerAddress() produces, so both
  // spellings of one device share a group.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Only the first 8 bytes are kept: "2001:db8::1234" becomes "2001:db8::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

const Logger& httpLog() {
  static const Logger log("com.quarnel.tollymac", "http");
  return log;
}

HTTPServer::Core::Core(asio::io_context& context, TollyClock& clock, Options options,
                       Routes routes, std::unique_ptr<ServiceAdvertiser> advertiser)
    : context(context),
      strand(asio::make_strand(context)),
      clock(clock),
      options(std::move(options)),
      routes(std::move(routes)),
      advertiser(std::move(advertiser)),
      acceptor(strand),
      hostPolicy(this->options.hostPolicy) {}

void HTTPServer::Core::armAccept() {
  TOLLY_ASSERT_THREAD(strand.running_in_this_thread());
  if (stopped) return;
  // Waits only for readability, so acceptReady() can take the descriptors itself through
  // acceptConnection(); the shared pointer keeps Core alive until the wait ends.
  acceptor.async_wait(asio::ip::tcp::acceptor::wait_read,
                      [self = shared_from_this()](const std::error_code& ec) {
                        if (ec || self->stopped) return;  // Closed by stop().
                        self->acceptReady();
                      });
}

void HTTPServer::Core::acceptReady() {
  TOLLY_ASSERT_THREAD(strand.running_in_this_thread());
  // Take every pending connection, then wait again.
  for (;;) {
    const Accepted accepted = acceptConnection(acceptor.native_handle());
    if (accepted.fd >= 0) {
      // Reset on success, so an error that returns after a good accept is logged again.
      loggedAcceptError = 0;
      admit(accepted.fd);
      continue;
    }
    const int error = accepted.error;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) break;
    // A run of the same failure logs one line; a different error logs again.
    if (loggedAcceptError != error) {
      loggedAcceptError = error;
      httpLog().error(std::string("accept failed: ") + std::strerror(error) +
                      "; the API keeps listening");
    }
    if (isResourceExhaustion(error)) {
      // Out of descriptors: the listener stays readable, so retrying now
      // would spin. Rest, then try again.
      std::weak_ptr<Core> weak = weak_from_this();
      // The weak pointer lets a released Core drop the pause, and the callback posts onto the
      // strand because armAccept() may only run there. No armAccept() follows this return, so
      // accepting resumes only when the pause ends.
      acceptPause = clock.schedule(options.acceptPause, [weak, strand = strand] {
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) self->armAccept();
        });
      });
      return;
    }
    // A connection that failed before it was taken (ECONNABORTED, EPROTO):
    // the next one may be fine.
  }
  // Reached only after EAGAIN, EWOULDBLOCK or EINTR: the backlog is empty for now.
  armAccept();
}

void HTTPServer::Core::admit(int fd) {
  TOLLY_ASSERT_THREAD(strand.running_in_this_thread());
  const auto protocol = acceptor.local_endpoint().protocol();
  asio::ip::tcp::socket socket(strand);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    // assign() failed, so the socket never took the descriptor; it is closed here or it would stay
    // open.
    closeDescriptor(fd);
    return;
  }
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // Gone already; the socket closes with `socket`.
  std::string peer = peerAddress(remote);
  std::string group = peerGroup(peer);
  // Ids only grow, so the connections map iterates from oldest to newest, which
  // dropOldestRefusal() relies on.
  const std::uint64_t id = ++nextID;
  const auto known = perPeer.find(group);
  // The per-peer check comes first, so a peer at its own limit is refused without anyone being
  // evicted. With 64 of 64 places counted and this peer at 3 of 16, the quietest idle connection
  // is closed and the newcomer takes its place; if none is idle, the newcomer is refused.
  const int fromPeer = known == perPeer.end() ? 0 : known->second;
  // Full: an idle connection gives way to the newcomer (see Options).
  if (fromPeer < options.maxConnectionsPerPeer &&
      (counted < options.maxConnections || evictQuietest())) {
    ++counted;
    ++perPeer[group];  // Looked up again: the eviction may have changed the table.
    auto connection = std::make_shared<HTTPConnection>(shared_from_this(), id, std::move(socket),
                                                       peer, group, true);
    connections.emplace(id, connection);
    connection->start();
    return;
  }
  // Every refused connection hears its 503 at once; past this many still
  // draining, the oldest (answered already) is closed to make room.
  if (refused >= options.maxConnections) dropOldestRefusal();
  // Refusals have their own cap, equal to maxConnections: with 64 still draining, a 65th first
  // closes the oldest.
  ++refused;
  auto connection = std::make_shared<HTTPConnection>(shared_from_this(), id, std::move(socket),
                                                     peer, group, false);
  connections.emplace(id, connection);
  connection->refuse(HTTPResponse::error(503, "Too many connections"));
}

bool HTTPServer::Core::evictQuietest() {
  TOLLY_ASSERT_THREAD(strand.running_in_this_thread());
  std::shared_ptr<HTTPConnection> quietest;
  for (const auto& [id, connection] : connections) {
    // Only connections still waiting for their request are candidates; one being handled or
    // answered is never evicted.
    if (!connection->waitingForRequest()) continue;
    if (!quietest || connection->lastHeard() < quietest->lastHeard()) quietest = connection;
  }
  if (!quietest) return false;
  quietest->close();  // Forgets it: its place is free.
  return true;
}

void HTTPServer::Core::dropOldestRefusal() {
  TOLLY_ASSERT_THREAD(strand.running_in_this_thread());
  for (const auto& [id, connection] : connections) {
    // Counted connections are skipped; by id order the first refused one is the oldest.
    if (connection->counted()) continue;
    const auto oldest = connection;  // close() erases it from the table.
    oldest->close();
    // Returns at once, since close() has changed the map being iterated.
    return;
  }
}

void HTTPServer::Core::forget(std::uint64_t id, bool wasCounted, const std::string& group) {
  TOLLY_ASSERT_THREAD(strand.running_in_this_thread());
  // An id already gone, as after stopHere() emptied the table, changes no counter, so forgetting
  // twice counts once.
  if (connections.erase(id) == 0) return;
  if (!wasCounted) {
    --refused;
    return;
  }
  --counted;
  auto it = perPeer.find(group);
  // A group's entry goes when its count reaches zero, so perPeer holds only groups with open
  // counted connections.
  if (it != perPeer.end() && --it->second <= 0) perPeer.erase(it);
}

void HTTPServer::Core::noteAdvertiser(const ServiceAdvertiser::State& state) {
  TOLLY_ASSERT_THREAD(strand.running_in_this_thread());
  if (stopped) return;
  // Rebuilt from options.hostPolicy each time, so only the latest registered name is allowed, not
  // every name ever reported.
  if (state.hostName) {
    // Phones may use the name the daemon actually registered, which differs
    // from the kernel's after a collision ("debian-2.local").
    hostPolicy = options.hostPolicy.withRegisteredName(*state.hostName);
  }
  // Logged only when it changes; an empty problem, a recovery, is recorded but not logged.
  if (state.problem != advertiserProblem) {
    advertiserProblem = state.problem;
    if (!state.problem.empty()) httpLog().error("dns-sd: " + state.problem);
  }
  std::lock_guard lock(stateLock);
  // Logged on the change to advertised, not on every repeated report.
  if (state.advertised && !bonjourAdvertised) {
    httpLog().info("dns-sd: advertised as \"" + state.serviceName + "\"");
  }
  bonjourAdvertised = state.advertised;
  // advertisedName keeps the last advertised name after the registration is lost.
  if (state.advertised) advertisedName = state.serviceName;
}

void HTTPServer::Core::stopHere() {
  TOLLY_ASSERT_THREAD(strand.running_in_this_thread());
  if (stopped) return;
  stopped = true;
  std::error_code ec;
  acceptor.close(ec);
  if (acceptPause) acceptPause->cancel();
  // Moved out and emptied before any abort, so a forget() arriving during the aborts finds no
  // entry and leaves the counters, reset below, alone.
  auto open = std::move(connections);
  connections.clear();
  for (auto& [id, connection] : open) connection->abort();
  perPeer.clear();
  counted = 0;
  refused = 0;
  if (advertiser && advertiserStarted) advertiser->stop();
  std::lock_guard lock(stateLock);
  bonjourAdvertised = false;
}

HTTPServer::HTTPServer(asio::io_context& context, TollyClock& clock, Options options,
                       Routes routes, std::unique_ptr<ServiceAdvertiser> advertiser)
    : core_(std::make_shared<Core>(context, clock, std::move(options), std::move(routes),
                                   std::move(advertiser))) {}

// The posted lambda holds its own copy of core_, so Core lives until stopHere() has run on the
// strand.
HTTPServer::~HTTPServer() {
  // Normally stopped already; otherwise stop on the strand without waiting.
  asio::post(core_->strand, [core = core_] { core->stopHere(); });
}

asio::awaitable<std::uint16_t> HTTPServer::start() {
  auto listen = [](std::shared_ptr<Core> core) -> asio::awaitable<std::uint16_t> {
    // A second start(), or one after stop(), throws rather than opening another socket.
    if (core->stopped || core->listening) throw std::logic_error("HTTP server started twice");
    const ListeningSocket socket = openListeningSocket(core->options.port, core->options.bindAddress);
    std::error_code ec;
    core->acceptor.assign(socket.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), socket.fd, ec);
    if (ec) {
      // A failed assignment leaves the descriptor unowned, so it is closed before throwing.
      closeDescriptor(socket.fd);
      throw std::system_error(ec);
    }
    // Read back from the socket, so port 0 in Options reports the port the system chose.
    const std::uint16_t port = core->acceptor.local_endpoint().port();
    core->listening = true;
    {
      std::lock_guard lock(core->stateLock);
      core->port = port;
    }
    core->armAccept();
    // The TXT records carry the app and the API version; advertiserStarted is set first so
    // stopHere() withdraws the service even before any state arrives.
    if (core->options.bonjourName && core->advertiser) {
      ServiceAdvertiser::Service service{*core->options.bonjourName, core->options.bonjourType, port,
                                         {{"app", "tollymac"},
                                          {"api", std::to_string(TollyAPI::version)}}};
      std::weak_ptr<Core> weak = core;
      core->advertiserStarted = true;
      core->advertiser->start(std::move(service),
                              [weak, strand = core->strand](const ServiceAdvertiser::State& s) {
                                // Reports arrive on the advertiser's thread; they are posted onto
                                // the strand and dropped once Core is gone.
                                asio::post(strand, [weak, s] {
                                  if (auto self = weak.lock()) self->noteAdvertiser(s);
                                });
                              });
    }
    co_return port;
  };
  // The body runs on the strand, which every Core member it touches requires, and its exceptions
  // surface from this co_await.
  auto op = asio::co_spawn(core_->strand, listen(core_), asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<void> HTTPServer::stop() {
  auto stopping = [](std::shared_ptr<Core> core) -> asio::awaitable<void> {
    core->stopHere();
    co_return;
  };
  // Awaited on the strand, so stop() returns only after stopHere() has finished.
  auto op = asio::co_spawn(core_->strand, stopping(core_), asio::use_awaitable);
  co_await std::move(op);
}

std::uint16_t HTTPServer::port() const {
  std::lock_guard lock(core_->stateLock);
  return core_->port;
}

std::string HTTPServer::advertisedName() const {
  std::lock_guard lock(core_->stateLock);
  return core_->advertisedName;
}

bool HTTPServer::bonjourAdvertised() const {
  std::lock_guard lock(core_->stateLock);
  return core_->bonjourAdvertised;
}

}  // namespace tolly
