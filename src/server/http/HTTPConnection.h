#pragma once

#include "server/http/HTTPParser.h"
#include "server/http/HTTPServerCore.h"

#include <memory>
#include <string>
#include <vector>

namespace tolly {

// One accepted connection of HTTPServer: one request, one answer, then a
// draining close (answer, shut down sending, read and discard until the
// peer closes or drainTime passes, close), so a client still sending its
// body reads the answer instead of a reset. Lives on the server's strand;
// owned by the server's table, holds the server weakly.
class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
public:
  HTTPConnection(const std::shared_ptr<HTTPServer::Core>& server, std::uint64_t id,
                 asio::ip::tcp::socket socket, std::string peer, std::string group, bool counted);

  void start();  // Arms the request time and reads.
  void refuse(const HTTPResponse& response);  // Answers without reading a request.
  void abort();  // Closes without an answer (the server stops).
  void close();  // Closes without an answer and leaves the server's table.

  bool counted() const { return counted_; }
  // Counted, and its request is still arriving (or has not begun).
  bool waitingForRequest() const { return counted_ && !responded_ && !closed_; }
  double lastHeard() const { return lastHeard_; }  // Clock time of the last byte, or of acceptance.

private:
  void read();
  void onRead(const std::error_code& ec, std::size_t n);
  void step(HTTPParser::Step step);
  void respond(const HTTPResponse& response);  // Once per connection.
  void write(const HTTPResponse& response);
  void onWritten(const std::error_code& ec);
  void runHandler(HTTPRequest request);
  // Schedules `fn` on the clock, run on the strand while this connection lives.
  std::shared_ptr<ScheduledCall> after(double seconds, void (HTTPConnection::*fn)());
  void timedOut();

  const std::weak_ptr<HTTPServer::Core> server_;
  HTTPServer::Core::Strand strand_;
  TollyClock& clock_;
  const std::uint64_t id_;
  const std::string peer_;
  const std::string group_;  // peerGroup(peer_): what the per-peer limit counts.
  const bool counted_;
  const double requestTimeout_;
  const double drainTime_;

  asio::ip::tcp::socket socket_;
  HTTPParser parser_;
  std::vector<char> buffer_;
  bool responded_ = false;  // An answer is sent or under way, or the handler has the request.
  bool draining_ = false;
  bool closed_ = false;
  double lastHeard_ = 0;
  std::shared_ptr<ScheduledCall> timer_;
};

}  // namespace tolly
