/*
 * Follows link and address changes through an rtnetlink socket. After each burst of messages it
 * re-reads the interfaces with getifaddrs and feeds the result to a NetworkPathTracker, calling
 * onSatisfied when tracker.update returns true. All mutable state sits in a shared State used on a
 * single strand. start and stop post their work to that strand, so they run in call order. The
 * read loop holds its own shared_ptr, so State stays alive until the loop ends, even after the
 * monitor is gone.
 */
#include "server/platform/NetlinkNetworkMonitor.h"

#include "core/diagnostics/Log.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tolly {

struct NetlinkNetworkMonitor::State {
  explicit State(asio::io_context& context)
      : strand(asio::make_strand(context)), socket(strand) {}
  // Serialises start, stop, the read loop and evaluate, so the fields below need no lock.
  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor socket;  // Touched only on strand.
  NetworkPathTracker tracker;             // Touched only on strand.
  std::function<void()> onSatisfied;
  // Checked after every wait and evaluation: a wait may complete just before stop closes the
  // socket.
  bool stopped = false;
};

namespace {

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  // Anything not AF_INET is read as IPv6; only addresses isRoutable accepted reach here.
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  // The zeroed buffer turns a failed inet_ntop into an empty string.
  return buf;
}

void evaluate(const std::shared_ptr<NetlinkNetworkMonitor::State>& state);

asio::awaitable<void> readLoop(std::shared_ptr<NetlinkNetworkMonitor::State> state) {
  char buffer[8192];
  for (;;) {
    std::error_code ec;
    co_await state->socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
    // Closing the socket in stop ends the wait with an error, which ends the loop.
    if (ec || state->stopped) co_return;
    // Drain the burst; the messages only say "something changed".
    while (::recv(state->socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    evaluate(state);
  }
}

}  // namespace

bool NetlinkNetworkMonitor::isRoutable(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    // 169.254/16 is what a host gives itself when DHCP never answered: no
    // camera on the home network is reachable through it.
    return (a >> 16) != 0xA9FE && (a >> 24) != 127 && a != 0;
  }
  if (address->sa_family == AF_INET6) {
    const auto* a = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return !IN6_IS_ADDR_LINKLOCAL(a) && !IN6_IS_ADDR_LOOPBACK(a) && !IN6_IS_ADDR_UNSPECIFIED(a);
  }
  return false;
}

NetworkPath NetlinkNetworkMonitor::currentPath() {
  NetworkPath path;
  ifaddrs* list = nullptr;
  // When getifaddrs fails, the result is an empty, unsatisfied path.
  if (::getifaddrs(&list) != 0) return path;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING)) continue;
    if (!isRoutable(i->ifa_addr)) continue;
    path.interfaces.push_back(std::string(i->ifa_name) + " " + addressText(i->ifa_addr));
  }
  ::freeifaddrs(list);
  // Sorting makes the same interfaces in another enumeration order give the same path.
  std::sort(path.interfaces.begin(), path.interfaces.end());
  path.satisfied = !path.interfaces.empty();
  return path;
}

namespace {

void evaluate(const std::shared_ptr<NetlinkNetworkMonitor::State>& state) {
  if (state->stopped) return;
  if (state->tracker.update(NetlinkNetworkMonitor::currentPath()) && state->onSatisfied) {
    // Cleared by stop, so no callback runs after it even if an evaluation was already queued.
    state->onSatisfied();
  }
}

}  // namespace

NetlinkNetworkMonitor::NetlinkNetworkMonitor(asio::io_context& context)
    : state_(std::make_shared<State>(context)) {}

NetlinkNetworkMonitor::~NetlinkNetworkMonitor() { stop(); }

void NetlinkNetworkMonitor::start(std::function<void()> onSatisfied) {
  // The lambda owns a shared_ptr, so State outlives a monitor destroyed before this runs.
  asio::post(state_->strand, [state = state_, onSatisfied = std::move(onSatisfied)]() mutable {
    state->onSatisfied = std::move(onSatisfied);
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    // On failure, the monitor still evaluates once below but then never hears of later changes.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      if (fd >= 0) ::close(fd);
      Logger("com.quarnel.tollymac", "server")
          .error(std::string("network changes cannot be followed: ") + std::strerror(errno));
    } else {
      state->socket.assign(fd);
      // The loop runs on the same strand as every other user of State.
      asio::co_spawn(state->strand, readLoop(state), asio::detached);
    }
    // The first evaluation tells whether the network is already usable.
    evaluate(state);
  });
}

// The destructor posts this too; the captured pointer keeps State alive until it runs.
void NetlinkNetworkMonitor::stop() {
  asio::post(state_->strand, [state = state_] {
    state->stopped = true;
    state->onSatisfied = nullptr;
    std::error_code ec;
    state->socket.close(ec);
  });
}

}  // namespace tolly
