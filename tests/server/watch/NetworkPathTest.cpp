#include "server/platform/NetlinkNetworkMonitor.h"
#include "server/watch/NetworkPath.h"

#include <asio/io_context.hpp>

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
  io.poll();
  EXPECT_EQ(calls, NetlinkNetworkMonitor::currentPath().satisfied ? 1 : 0);
  monitor.stop();
  io.poll();
}

}  // namespace
}  // namespace tolly
