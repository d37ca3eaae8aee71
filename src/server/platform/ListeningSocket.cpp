/*
 * Opens TCP listening sockets and accepts connections on them, turning failed POSIX calls into
 * std::system_error that carries the errno. openListeningSocket chooses the family. A given bind
 * address is tried as IPv4 text first, then as IPv6. Without one, it tries a dual-stack IPv6
 * socket on every interface and falls back to IPv4 when the kernel has no IPv6. Sockets are opened
 * close-on-exec and non-blocking, and bindAndListen closes the descriptor before throwing, so a
 * failed open leaves no descriptor behind.
 */
#include "server/platform/ListeningSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tolly {
namespace {

[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

int openSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void bindAndListen(int fd, const sockaddr* address, socklen_t length) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, address, length) != 0) {
    // errno is saved first because close could overwrite it.
    const int error = errno;
    ::close(fd);
    fail(error, "bind");
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    fail(error, "listen");
  }
}

ListeningSocket listenIPv4(in_addr address, std::uint16_t port) {
  const int fd = openSocket(AF_INET);
  if (fd < 0) fail(errno, "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = address;
  bindAndListen(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  return {fd, false};
}

ListeningSocket listenIPv6(in6_addr address, std::uint16_t port, bool dualStack) {
  const int fd = openSocket(AF_INET6);
  if (fd < 0) fail(errno, "socket");
  // 0 clears IPV6_V6ONLY so IPv4 peers arrive as v4-mapped addresses; 1 keeps the socket
  // IPv6-only.
  const int v6only = dualStack ? 0 : 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = address;
  bindAndListen(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  return {fd, true};
}

}  // namespace

ListeningSocket openListeningSocket(std::uint16_t port,
                                    const std::optional<std::string>& bindAddress) {
  if (bindAddress) {
    in_addr v4{};
    if (::inet_pton(AF_INET, bindAddress->c_str(), &v4) == 1) return listenIPv4(v4, port);
    in6_addr v6{};
    // A v4-mapped address ("::ffff:127.0.0.1") takes IPv4 peers, as the
    // dual-stack socket on every interface does.
    if (::inet_pton(AF_INET6, bindAddress->c_str(), &v6) == 1) {
      return listenIPv6(v6, port, IN6_IS_ADDR_V4MAPPED(&v6));
    }
    // No name lookup is done, so text such as "localhost" that is neither numeric form ends here
    // with EINVAL.
    fail(EINVAL, "bind address");
  }
  try {
    return listenIPv6(in6addr_any, port, true);
  } catch (const std::system_error& e) {
    // No IPv6 here (not built in, or disabled): every IPv4 interface instead.
    const int error = e.code().value();
    // Only the errors meaning "no IPv6" fall back; anything else, such as EADDRINUSE for a taken
    // port, is rethrown.
    if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL && error != EPROTONOSUPPORT) throw;
  }
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  return listenIPv4(any, port);
}

Accepted acceptConnection(int listeningFd) {
  const int fd = ::accept4(listeningFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // The errno travels with the result so the caller can tell EAGAIN from isResourceExhaustion
  // cases.
  if (fd < 0) return {-1, errno};
  return {fd, 0};
}

void closeDescriptor(int fd) {
  // Negative values are ignored, so the -1 of a failed accept can be passed straight in.
  if (fd >= 0) ::close(fd);
}

bool isResourceExhaustion(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace tolly
