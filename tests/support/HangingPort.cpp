/*
 * Opens loopback TCP sockets on ports the kernel picks: HangingPort keeps one listening and never
 * accepts on it, while closedPort binds one only to learn its number and closes it. Both go
 * through bindLoopback, which binds port 0 and reads the real port back with getsockname.
 */
#include "support/HangingPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolly::test {
namespace {

// Binds a TCP socket to a free loopback port; returns the socket and port.
int bindLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved before close(), which could overwrite it.
    int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind 127.0.0.1: ") + std::strerror(error));
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

HangingPort::HangingPort() {
  fd_ = bindLoopback(port_);
  // With a backlog of 64, connections can finish the handshake in the kernel without accept ever
  // being called.
  if (::listen(fd_, 64) != 0) {
    int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("listen: ") + std::strerror(error));
  }
}

HangingPort::~HangingPort() { ::close(fd_); }

std::string HangingPort::url(const std::string& path) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

std::uint16_t closedPort() {
  std::uint16_t port = 0;
  ::close(bindLoopback(port));
  return port;
}

}  // namespace tolly::test
