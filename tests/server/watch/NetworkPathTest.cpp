/*
 * Tests NetworkPathTracker's decision of when a path change is worth a callback, and two
 * behaviours of NetlinkNetworkMonitor: its first evaluation against the real host and its filter
 * of routable addresses.
 */
#include "server/platform/NetlinkNetworkMonitor.h"
#include "server/watch/NetworkPath.h"

#include <asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace tolly {
namespace {

TEST(NetworkPathTrackerTest, CallsBackOnlyWhenTheNetworkComesBackOrChanges) {
  const NetworkPath eth{true, {"eth0 192.168.1.5"}};
  const NetworkPath both{true, {"eth0 192.168.1.5", "wlan0 192.168.1.9"}};
  const NetworkPath reordered{true, {"wlan0 192.168.1.9", "eth0 192.168.1.5"}};
  const NetworkPath newLease{true, {"eth0 192.168.1.77"}};
  const NetworkPath down{false, {}};
  const struct {
    NetworkPath path;
    bool callsBack;
  } steps[] = {
      {eth, true},        // First usable path after start.
      {eth, false},       // Same as before.
      {both, true},       // An interface added.
      {reordered, true},  // Order counts.
      {newLease, true},   // A new address on the same interface.
      {down, false},      // Unusable: never, but remembered...
      {newLease, true},   // ...so the next usable path calls back.
  };
  // update() returns whether this path should call back; it remembers an unusable path, so the
  // next usable one counts as a change.
  NetworkPathTracker tracker;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(tracker.update(s.path), s.callsBack);
  }
}

TEST(NetlinkNetworkMonitorTest, FirstEvaluationMatchesTheHost) {
  asio::io_context io;
  NetlinkNetworkMonitor monitor(io);
  int calls = 0;
  monitor.start([&] { ++calls; });
  // poll runs only ready handlers, so the start callback fires once at most, and only when the
  // host has a usable path at that moment.
  io.poll();
  EXPECT_EQ(calls, NetlinkNetworkMonitor::currentPath().satisfied ? 1 : 0);
  monitor.stop();
  // This second poll lets handlers queued by stop run before io is destroyed.
  io.poll();
}

TEST(NetlinkNetworkMonitorTest, OnlyRoutableAddressesMakeTheNetworkUsable) {
  const struct {
    const char* address;
    bool routable;
  } cases[] = {
      {"192.168.1.5", true},     {"10.0.0.2", true},   {"169.254.12.7", false},
      {"169.253.255.255", true}, {"127.0.0.1", false}, {"0.0.0.0", false},
      {"2001:db8::5", true},     {"fe80::1", false},   {"::1", false},
      {"::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage storage{};
    // Addresses with a colon are parsed as IPv6 and the rest as IPv4; the zeroed storage is large
    // enough for either.
    if (std::string(c.address).find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.address, &in->sin_addr), 1);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
    }
    EXPECT_EQ(NetlinkNetworkMonitor::isRoutable(reinterpret_cast<const sockaddr*>(&storage)),
              c.routable);
  }
}

}  // namespace
}  // namespace tolly
