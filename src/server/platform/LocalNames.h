#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolly {

// This computer's own names and addresses. Free of shared state; any thread.
namespace LocalNames {

// The kernel's host name; absent when it cannot be read or is empty.
std::optional<std::string> kernelHostName();

// The name of the interface the IPv4 default route leaves by, if any.
std::optional<std::string> defaultRouteInterface();

// One IPv4 address of an interface that is up and not loopback.
struct InterfaceAddress {
  std::string interface;
  std::string address;  // Dotted text.
};

// The LAN address phones reach this computer by: the first address of the
// default route's interface, else the first of any other interface; never a
// link-local 169.254 address.
std::optional<std::string> primaryLANIPv4();
// The choice above over given addresses (in enumeration order).
std::optional<std::string> choosePrimaryIPv4(const std::vector<InterfaceAddress>& addresses,
                                             const std::optional<std::string>& routeInterface);

// `url` with a loopback host (127.x, "localhost", "::1") replaced by
// `lanIP`; unchanged without a LAN address, for any other host, or when
// `url` has no host.
std::string rewriteLoopback(const std::string& url, const std::optional<std::string>& lanIP);

}  // namespace LocalNames
}  // namespace tolly
