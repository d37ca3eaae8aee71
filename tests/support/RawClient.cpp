/*
 * Wraps one blocking IPv4 TCP socket. The constructor binds when asked and then connects. send
 * loops until every byte is written, and the read methods poll against a deadline before each
 * recv. readUntil keeps what it read in pending_, and readToEnd starts from those bytes, so a test
 * can read the headers first and the rest later. status and body only parse text.
 */
#include "support/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tolly::test {
namespace {

// inet_pton accepts only dotted IPv4 text and anything else throws. Port 0 on the local side lets
// the kernel choose the port while the source address stays fixed.
sockaddr_in address(const std::string& host, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  return sa;
}

}  // namespace

RawClient::RawClient(const std::string& host, std::uint16_t port, const std::string& localAddress) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (!localAddress.empty()) {
    const sockaddr_in local = address(localAddress, 0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("cannot bind the client to " + localAddress);
    }
  }
  const sockaddr_in remote = address(host, port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    // errno is saved before close, and the thrown message carries its number.
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error("connect failed: errno " + std::to_string(error));
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A partial write
    // advances the view: sending 100 of 300 bytes leaves 200 for the next round.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdownSending() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::readable(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // poll reports readiness on data, end of stream or error. Zero on timeout and negative on
  // failure both count as not readable.
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

RawClient::Reply RawClient::readToEnd(std::chrono::milliseconds limit) {
  Reply reply;
  // Bytes buffered by readUntil come first, so nothing read earlier is lost.
  reply.bytes = std::move(pending_);
  pending_.clear();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    // The time left is computed again each round, so all rounds together stay within `limit`. A
    // timeout returns what arrived with both flags false.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(left)) return reply;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) {
      reply.closed = true;
      return reply;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only ECONNRESET sets reset; any other error ends with both flags false.
      reply.reset = errno == ECONNRESET;
      return reply;
    }
    reply.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string RawClient::readUntil(std::string_view marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  // A marker already buffered returns at once without reading. The whole buffer, including
  // anything after the marker, is returned and stays in pending_.
  while (pending_.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(left)) break;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // End of stream or an error also stops the loop; the caller then sees no marker in the result.
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  return pending_;
}

int RawClient::status(std::string_view response) {
  // Needs "HTTP/1.1 " plus three more characters, 12 in all. "HTTP/1.0 200 OK" gives 0.
  if (response.size() < 12 || response.substr(0, 9) != "HTTP/1.1 ") return 0;
  return std::stoi(std::string(response.substr(9, 3)));
}

std::string RawClient::body(std::string_view response) {
  const auto end = response.find("\r\n\r\n");
  // Without a blank line the body is empty; otherwise it is everything after the four-byte
  // separator.
  return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

}  // namespace tolly::test
