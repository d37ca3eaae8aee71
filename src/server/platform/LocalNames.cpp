/*
 * Finds this host's name, its default-route interface and a LAN IPv4 address, and rewrites
 * loopback hosts in URLs to that address. primaryLANIPv4 collects the addresses of interfaces that
 * are up, are not loopback and carry IPv4, using getifaddrs. It reads /proc/net/route for the
 * route interface and leaves the decision to choosePrimaryIPv4, which works on plain lists.
 * rewriteLoopback only does string work on the URL's authority.
 */
#include "server/platform/LocalNames.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tolly::LocalNames {

std::optional<std::string> kernelHostName() {
  char buffer[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the text ends even if the
  // name was truncated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> defaultRouteInterface() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // Column titles.
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string interface, destination, gateway;
    unsigned flags = 0;
    // Columns are whitespace-separated with Flags in hex; unparsable lines are skipped rather than
    // ending the scan.
    if (!(fields >> interface >> destination >> gateway >> std::hex >> flags)) continue;
    // Destination all zeros is the default route; the first one that is up wins.
    if (destination == "00000000" && (flags & RTF_UP)) return interface;
  }
  return std::nullopt;
}

std::optional<std::string> choosePrimaryIPv4(const std::vector<InterfaceAddress>& addresses,
                                             const std::optional<std::string>& routeInterface) {
  const InterfaceAddress* first = nullptr;
  for (const auto& entry : addresses) {
    // Link-local addresses are dropped before anything else, so they can neither win nor become
    // the fallback.
    if (entry.address.starts_with("169.254.")) continue;
    if (routeInterface && entry.interface == *routeInterface) return entry.address;
    if (!first) first = &entry;
  }
  if (!first) return std::nullopt;
  return first->address;
}

std::optional<std::string> primaryLANIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char host[NI_MAXHOST] = {};
    // NI_NUMERICHOST yields dotted text without any DNS query.
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    addresses.push_back({entry->ifa_name, host});
  }
  ::freeifaddrs(list);
  return choosePrimaryIPv4(addresses, defaultRouteInterface());
}

std::string rewriteLoopback(const std::string& url, const std::optional<std::string>& lanIP) {
  if (!lanIP) return url;
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t authorityStart = scheme + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  // The last '@' inside the authority ends the user info; one found before authorityStart is
  // ignored.
  const auto at = url.rfind('@', authorityEnd - 1);
  const std::size_t hostStart = (at != std::string::npos && at >= authorityStart) ? at + 1
                                                                                  : authorityStart;
  std::size_t hostEnd;
  std::string host;
  if (hostStart < authorityEnd && url[hostStart] == '[') {
    const auto close = url.find(']', hostStart);
    if (close == std::string::npos || close > authorityEnd) return url;
    hostEnd = close + 1;
    host = url.substr(hostStart + 1, close - hostStart - 1);
  } else {
    hostEnd = url.find(':', hostStart);
    if (hostEnd == std::string::npos || hostEnd > authorityEnd) hostEnd = authorityEnd;
    host = url.substr(hostStart, hostEnd - hostStart);
  }
  if (host.empty()) return url;
  for (char& c : host) {
    // ASCII-only lowercasing so "LOCALHOST" matches too.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (host != "localhost" && host != "::1" && !host.starts_with("127.")) return url;
  // User info, port, path and query are kept; only the host span changes.
  return url.substr(0, hostStart) + *lanIP + url.substr(hostEnd);
}

}  // namespace tolly::LocalNames
