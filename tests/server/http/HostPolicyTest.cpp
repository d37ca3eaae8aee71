/*
 * Checks HostPolicy, which decides whether a Host header value names this computer, and two pure
 * LocalNames helpers, one picking a LAN IPv4 address and one rewriting loopback URLs. Policies are
 * built from a fixed name set or from forThisMac. New policies are derived with adding and
 * withRegisteredName, then probed with allows on strings that must pass or fail. The LocalNames
 * cases feed fixed tables and compare exact results.
 */
#include "server/http/HostPolicy.h"

#include "server/platform/LocalNames.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

// Host names match without regard to case, surrounding blanks or a trailing dot, so the configured
// names need only their plain lowercase form.
TEST(HostPolicyTest, AcceptsOwnNamesAndAddressLiteralsOnly) {
  const HostPolicy policy(std::set<std::string>{"localhost", "kitchen-mac", "kitchen-mac.local"});
  // Any port of up to five digits passes whatever its value, including 0 and 99999, and an IPv6
  // zone may be written raw or percent-encoded as %25.
  const char* kAccepted[] = {
      "localhost", "LOCALHOST:8095", "192.168.1.20:8095", "10.0.0.5", "[::1]:8095", "[fe80::1]",
      "kitchen-mac.local.", " kitchen-mac ", "localhost:99999", "localhost:0",
      "[fe80::1%eth0]:8095", "[fe80::1%25wlp2s0]",
  };
  for (const char* host : kAccepted) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(policy.allows(std::string(host)));
  }
  // A bare IPv6 literal is refused because its colons read as a port separator, and a name that
  // merely begins with an allowed name is refused too.
  const char* kRefused[] = {
      "", "   ", "evil.example", "localhost:80a", "localhost:123456", "localhost:", "[::1",
      "[::1]x", "[::1]:", "fe80::1", "[fe80::1%]", "[fe80::1%a b]", "[not-an-address]",
      "192.168.1.300", "kitchen-mac.local.evil",
  };
  for (const char* host : kRefused) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(policy.allows(std::string(host)));
  }
  // An absent header, as an HTTP/1.0 request may send, is refused like an unknown one.
  EXPECT_FALSE(policy.allows(std::nullopt));
}

TEST(HostPolicyTest, ForThisComputerKnowsItsNames) {
  // Extra names are lowercased on the way in, which is why "Extra.Example" is then allowed as
  // "extra.example".
  const HostPolicy policy = HostPolicy::forThisMac({"Extra.Example"});
  const auto kernel = LocalNames::kernelHostName();
  ASSERT_TRUE(kernel);
  EXPECT_TRUE(policy.allows(*kernel));
  EXPECT_TRUE(policy.allows(*kernel + ".local."));
  EXPECT_TRUE(policy.allows("localhost:8095"));
  EXPECT_TRUE(policy.allows("extra.example"));
  // A collided name such as "<host>-2.local" is unknown until added.
  EXPECT_FALSE(policy.allows(*kernel + "-2.local"));
  // The name the daemon registered after a collision.
  EXPECT_TRUE(policy.adding({*kernel + "-2.local."}).allows(*kernel + "-2.local"));
}

// After a collision the configured ".local" name is another computer's: the
// registered one replaces it, and the bare host name stays.
TEST(HostPolicyTest, TheRegisteredNameReplacesTheConfiguredLocalName) {
  const HostPolicy policy(std::set<std::string>{"localhost", "debian", "debian.local"});
  // The registered name is lowercased and loses its dot; its bare label is allowed too, and the
  // configured ".local" name is dropped only when it differs.
  const HostPolicy registered = policy.withRegisteredName("Debian-2.local.");
  EXPECT_TRUE(registered.allows("debian-2.local:8095"));
  EXPECT_TRUE(registered.allows("debian-2"));
  EXPECT_TRUE(registered.allows("debian"));
  EXPECT_TRUE(registered.allows("localhost"));
  EXPECT_FALSE(registered.allows("debian.local"));
  EXPECT_TRUE(policy.withRegisteredName("debian.local").allows("debian.local")) << "no collision";
}

TEST(LocalNamesTest, PrimaryAddressPrefersTheDefaultRouteAndSkipsLinkLocal) {
  using A = LocalNames::InterfaceAddress;
  const std::vector<A> addresses = {
      {"docker0", "172.17.0.1"}, {"wlan0", "169.254.3.4"}, {"wlan0", "192.168.1.20"},
      {"eth1", "10.0.0.5"}};
  // With a default-route interface, its first non-link-local address wins over earlier entries of
  // other interfaces.
  EXPECT_EQ(LocalNames::choosePrimaryIPv4(addresses, "wlan0"), "192.168.1.20");
  EXPECT_EQ(LocalNames::choosePrimaryIPv4(addresses, "eth1"), "10.0.0.5");
  // With no route known, the first non-link-local address in list order wins, even one on a
  // container bridge.
  EXPECT_EQ(LocalNames::choosePrimaryIPv4(addresses, std::nullopt), "172.17.0.1");
  // With nothing but link-local addresses there is no answer at all.
  EXPECT_EQ(LocalNames::choosePrimaryIPv4({{"eth0", "169.254.1.1"}}, "eth0"), std::nullopt);
}

TEST(LocalNamesTest, RewritesOnlyLoopbackHosts) {
  const struct {
    const char* url;
    std::optional<std::string> lan;
    const char* want;
  } kCases[] = {
      {"rtsp://127.0.0.1:8554/cam", "192.168.1.20", "rtsp://192.168.1.20:8554/cam"},
      {"rtsp://user:pw@localhost/cam", "192.168.1.20", "rtsp://user:pw@192.168.1.20/cam"},
      {"rtsp://[::1]:8554/cam", "192.168.1.20", "rtsp://192.168.1.20:8554/cam"},
      {"rtsp://127.1.2.3", "10.0.0.5", "rtsp://10.0.0.5"},
      {"rtsp://camera.lan:554/cam", "192.168.1.20", "rtsp://camera.lan:554/cam"},
      {"rtsp://127.0.0.1:8554/cam", std::nullopt, "rtsp://127.0.0.1:8554/cam"},
      {"not a url", "192.168.1.20", "not a url"},
  };
  // Only loopback hosts are replaced; the user part, port and path stay as written, and without a
  // LAN address or with unparsable input the URL comes back unchanged.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LocalNames::rewriteLoopback(c.url, c.lan), c.want);
  }
}

}  // namespace
}  // namespace tolly
