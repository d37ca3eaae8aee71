#include "server/http/HTTPServer.h"

#include "server/platform/Descriptors.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace tolly {

struct HTTPServer::Listener {
  explicit Listener(asio::io_context& context)
      : strand(asio::make_strand(context)), acceptor(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::tcp::acceptor acceptor;  // Touched only on strand once listening.
};

namespace {

asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> /*keepAlive*/,
                                 asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    std::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    setCloseOnExec(socket.native_handle());
    socket.close(ec);
  }
}

}  // namespace

HTTPServer::HTTPServer(asio::io_context& context, Options options)
    : options_(std::move(options)), listener_(std::make_shared<Listener>(context)) {}

HTTPServer::~HTTPServer() {
  asio::post(listener_->strand, [listener = listener_] {
    std::error_code ec;
    listener->acceptor.close(ec);
  });
}

asio::awaitable<std::uint16_t> HTTPServer::start() {
  using asio::ip::tcp;
  // Nothing else touches the acceptor until the accept loop is spawned.
  tcp::acceptor& acceptor = listener_->acceptor;
  tcp::endpoint endpoint;
  if (options_.bindAddress) {
    endpoint = tcp::endpoint(asio::ip::make_address(*options_.bindAddress), options_.port);
  } else {
    endpoint = tcp::endpoint(tcp::v6(), options_.port);
  }
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && !options_.bindAddress) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), options_.port);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) throw std::system_error(ec);
  setCloseOnExec(acceptor.native_handle());
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();
  {
    std::lock_guard lock(stateLock_);
    port_ = port;
  }
  // The loop keeps the listener alive through the aliasing pointer.
  std::shared_ptr<tcp::acceptor> keep(listener_, &listener_->acceptor);
  asio::co_spawn(listener_->strand, acceptLoop(keep, acceptor), asio::detached);
  co_return port;
}

asio::awaitable<void> HTTPServer::stop() {
  auto close = [](std::shared_ptr<Listener> listener) -> asio::awaitable<void> {
    std::error_code ec;
    listener->acceptor.close(ec);
    co_return;
  };
  auto op = asio::co_spawn(listener_->strand, close(listener_), asio::use_awaitable);
  co_await std::move(op);
  std::lock_guard lock(stateLock_);
  port_ = 0;
  bonjourAdvertised_ = false;
}

std::uint16_t HTTPServer::port() const {
  std::lock_guard lock(stateLock_);
  return port_;
}

bool HTTPServer::bonjourAdvertised() const {
  std::lock_guard lock(stateLock_);
  return bonjourAdvertised_;
}

}  // namespace tolly
