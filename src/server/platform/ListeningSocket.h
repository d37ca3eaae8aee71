#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolly {

// A listening TCP socket made close-on-exec and non-blocking from the
// start, so a child started meanwhile cannot inherit it.
struct ListeningSocket {
  int fd = -1;
  bool ipv6 = false;
};

// Listens on `port` (0: the system chooses) with SO_REUSEADDR (never
// SO_REUSEPORT, so a second hub cannot share the port). Without
// `bindAddress`, every interface: IPv6 dual-stack, or IPv4 alone when the
// machine has no IPv6. Throws std::system_error with the reason.
ListeningSocket openListeningSocket(std::uint16_t port, const std::optional<std::string>& bindAddress);

// One accepted connection (close-on-exec, non-blocking), or the errno of
// the failed accept.
struct Accepted {
  int fd = -1;
  int error = 0;
};
Accepted acceptConnection(int listeningFd);

void closeDescriptor(int fd);

// Whether an accept failure is the process or system running out of
// descriptors or memory: retrying at once would only spin.
bool isResourceExhaustion(int error);

}  // namespace tolly
