/*
 * Names a camera's relay paths after its UUID and builds the RTSP URL a reader opens.
 */
#include "server/relay/RelayPaths.h"

namespace tolly::RelayPaths {

std::string main(const UUID& id) { return id.lowerString(); }

std::string sub(const UUID& id) { return main(id) + "-sub"; }

std::string url(const std::string& host, std::uint16_t port, const std::string& path) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return "rtsp://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + path;
}

}  // namespace tolly::RelayPaths
