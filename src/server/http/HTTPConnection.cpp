/*
 * Serves one accepted connection on the server's strand. start() arms a timeout counted from
 * acceptance and reads, feeding each chunk to the parser. Its steps either refuse with an error,
 * check the head against the host policy and preflight, or hand the whole request to the handler
 * coroutine. The answer is written back on the strand, then sending shuts down and input is
 * discarded until the peer closes or the drain timer fires. close() leaves the server's table;
 * abort() only shuts the socket.
 */
#include "server/http/HTTPConnection.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

namespace tolly {
namespace {

constexpr std::size_t kReadSize = 32768;

}  // namespace

HTTPConnection::HTTPConnection(const std::shared_ptr<HTTPServer::Core>& server, std::uint64_t id,
                               asio::ip::tcp::socket socket, std::string peer, std::string group,
                               bool counted)
    : server_(server),
      strand_(server->strand),
      clock_(server->clock),
      id_(id),
      peer_(std::move(peer)),
      group_(std::move(group)),
      counted_(counted),
      requestTimeout_(server->options.requestTimeout),
      drainTime_(server->options.drainTime),
      socket_(std::move(socket)),
      lastHeard_(clock_.now()) {}

// Timer callbacks hold the connection weakly and hop onto the strand, so a fired timer neither
// keeps a finished connection alive nor touches its state off the strand.
std::shared_ptr<ScheduledCall> HTTPConnection::after(double seconds, void (HTTPConnection::*fn)()) {
  std::weak_ptr<HTTPConnection> weak = weak_from_this();
  auto strand = strand_;
  return clock_.schedule(seconds, [weak, strand, fn] {
    asio::post(strand, [weak, fn] {
      if (auto self = weak.lock()) ((*self).*fn)();
    });
  });
}

void HTTPConnection::start() {
  // Counted from acceptance, not from the last byte: a slow client cannot
  // hold a connection longer by trickling.
  timer_ = after(requestTimeout_, &HTTPConnection::timedOut);
  read();
}

void HTTPConnection::refuse(const HTTPResponse& response) { respond(response); }

void HTTPConnection::abort() {
  if (closed_) return;
  closed_ = true;
  if (timer_) timer_->cancel();
  std::error_code ec;
  socket_.close(ec);
}

void HTTPConnection::timedOut() {
  if (!responded_ && !closed_) respond(HTTPResponse::error(408, "Request took too long"));
}

void HTTPConnection::read() {
  // The buffer is sized on the first read and reused for every later one.
  if (buffer_.empty()) buffer_.resize(kReadSize);
  socket_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                            self->onRead(ec, n);
                          });
}

void HTTPConnection::onRead(const std::error_code& ec, std::size_t n) {
  if (closed_) return;
  if (draining_) {
    // The answer is out: discard what the peer still sends until it closes.
    if (ec) close();
    else read();
    return;
  }
  if (n > 0) {
    lastHeard_ = clock_.now();
    step(parser_.feed(std::string_view(buffer_.data(), n)));
    // Once an answer is under way or the handler has the request, reading stops here; draining
    // resumes it after the write.
    if (responded_ || closed_) return;
  }
  if (!ec) {
    read();
    return;
  }
  // A cancelled read, as when abort() closes the socket, ends here without an answer.
  if (ec == asio::error::operation_aborted) return;
  // The peer stopped sending (or the connection failed) mid-request.
  auto end = parser_.endOfInput();
  // endOfInput gives nothing when not a byte arrived, so a peer that connects and hangs up is just
  // closed; a partial request gets 400.
  if (!end) {
    close();
    return;
  }
  step(std::move(*end));
}

void HTTPConnection::step(HTTPParser::Step step) {
  if (auto* failure = std::get_if<HTTPParser::Failure>(&step)) {
    respond(HTTPResponse::error(failure->status, failure->message));
  } else if (auto* head = std::get_if<HTTPParser::Head>(&step)) {
    auto server = server_.lock();
    if (!server) {
      close();
      return;
    }
    if (!server->hostPolicy.allows(head->head.header("host"))) {
      respond(HTTPResponse::error(421, "Bad Host"));
      return;
    }
    if (server->routes.preflight) {
      if (auto refusal = server->routes.preflight(head->head, peer_)) {
        respond(*refusal);
        return;
      }
    }
    // An empty feed moves the parser past Head: it gives Complete when the body is already
    // buffered, else NeedMore, and reading continues.
    this->step(parser_.feed({}));
  } else if (auto* complete = std::get_if<HTTPParser::Complete>(&step)) {
    if (timer_) timer_->cancel();  // The handler may take its time.
    // Setting responded_ here keeps the timeout and respond() from sending a second answer; the
    // handler's answer goes through write() directly.
    responded_ = true;
    runHandler({std::move(complete->head), std::move(complete->body), peer_});
  }
}

void HTTPConnection::runHandler(HTTPRequest request) {
  auto server = server_.lock();
  if (!server) {
    close();
    return;
  }
  std::weak_ptr<HTTPConnection> weak = weak_from_this();
  // The handler runs on the server's context, off the strand, so its answer is posted back to the
  // strand before the socket is touched.
  auto deliver = [weak, strand = strand_](HTTPResponse response) {
    asio::post(strand, [weak, response = std::move(response)] {
      // A connection closed meanwhile (stop, peer gone) drops the answer.
      if (auto self = weak.lock(); self && !self->closed_) self->write(response);
    });
  };
  if (!server->routes.handler) {
    deliver(HTTPResponse::error(404, "Not found"));
    return;
  }
  auto handling = server->routes.handler(std::move(request));
  asio::co_spawn(server->context, std::move(handling),
                 [deliver](std::exception_ptr error, HTTPResponse response) {
                   if (error) {
                     httpLog().error("request handler failed");
                     response = HTTPResponse::error(500, "Internal error");
                   }
                   deliver(std::move(response));
                 });
}

void HTTPConnection::respond(const HTTPResponse& response) {
  if (responded_ || closed_) return;
  responded_ = true;
  write(response);
}

void HTTPConnection::write(const HTTPResponse& response) {
  if (closed_) return;
  if (timer_) timer_->cancel();
  // The bytes live in a shared string held by the completion, so they stay valid until the write
  // finishes.
  auto bytes = std::make_shared<std::string>(response.serialized());
  asio::async_write(socket_, asio::buffer(*bytes),
                    [self = shared_from_this(), bytes](const std::error_code& ec, std::size_t) {
                      self->onWritten(ec);
                    });
}

void HTTPConnection::onWritten(const std::error_code& ec) {
  if (closed_) return;
  if (ec) {
    close();
    return;
  }
  // Half-close, then read until the peer closes: closing with unread bytes
  // would reset the connection and could destroy the answer in flight.
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  draining_ = true;
  // The drain timer replaces the request timer and closes the connection even if the peer keeps
  // sending.
  timer_ = after(drainTime_, &HTTPConnection::close);
  read();
}

void HTTPConnection::close() {
  if (closed_) return;
  // abort() sets closed_, so a repeated close() returns early and the server forgets this id only
  // once.
  abort();
  if (auto server = server_.lock()) server->forget(id_, counted_, group_);
}

}  // namespace tolly
