#include "server/http/HTTPServer.h"

#include "core/model/AsyncEvent.h"
#include "core/model/ManualClock.h"
#include "support/LogCapture.h"
#include "support/RawClient.h"
#include "support/Eventually.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using ::testing::HasSubstr;

std::string get(const std::string& path = "/", const std::string& host = "localhost") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// A real server on 127.0.0.1, its event loop on a thread of its own, time on
// a ManualClock the test moves. Clients are blocking sockets.
class HTTPServerTest : public ::testing::Test {
protected:
  ~HTTPServerTest() override {
    if (server_) stop();
    work_.reset();
    // A handler still asleep on the manual clock (a failed test) would keep
    // the loop running forever.
    context_.stop();
    loop_.join();
  }

  void start(HTTPServer::Options options = {}) {
    if (!options.bindAddress) options.bindAddress = "127.0.0.1";
    options.hostPolicy = HostPolicy(std::set<std::string>{"localhost"});
    HTTPServer::Routes routes;
    routes.preflight = [this](const HTTPRequestHead& head, const std::string&) -> std::optional<HTTPResponse> {
      ++preflights_;
      if (head.path == "/private") return HTTPResponse::error(401, "Pair this phone with Tolly Mac first");
      return std::nullopt;
    };
    routes.handler = [this](HTTPRequest request) { return answer(this, std::move(request)); };
    server_ = std::make_unique<HTTPServer>(context_, clock_, options, std::move(routes));
    port_ = asio::co_spawn(context_, server_->start(), asio::use_future).get();
  }

  static asio::awaitable<HTTPResponse> answer(HTTPServerTest* self, HTTPRequest request) {
    if (request.head.path == "/slow") {
      ++self->sleepingHandlers_;
      co_await self->clock_.sleep(30);
    }
    co_return HTTPResponse{200, {}, request.head.method + " " + request.head.path + " from " +
                                        request.peer + ": " + request.body};
  }

  void stop() {
    asio::co_spawn(context_, server_->stop(), asio::use_future).get();
    server_.reset();
  }

  std::unique_ptr<RawClient> connect(const std::string& from = "") {
    return std::make_unique<RawClient>("127.0.0.1", port_, from);
  }

  // Waits (bounded) until the clock holds `n` live timers: the server has
  // taken the connections that arm them.
  void awaitTimers(int n) {
    ASSERT_TRUE(test::eventually([&] { return clock_.pendingCount() == n; }, 10s,
                                 std::to_string(n) + " timers to be armed"))
        << "server holds " << clock_.pendingCount() << " timers";
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::thread loop_{[this] { context_.run(); }};
  ManualClock clock_;
  std::unique_ptr<HTTPServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> preflights_{0};
  std::atomic<int> sleepingHandlers_{0};
};

TEST_F(HTTPServerTest, AnswersOneRequestAndCloses) {
  start();
  EXPECT_EQ(server_->port(), port_);
  auto client = connect();
  client->send("POST /x HTTP/1.1\r\nHost: localhost:8095\r\nContent-Length: 4\r\n\r\nbody");
  const auto reply = client->readToEnd();
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(RawClient::status(reply.bytes), 200);
  EXPECT_EQ(RawClient::body(reply.bytes), "POST /x from 127.0.0.1: body");
  EXPECT_THAT(reply.bytes, HasSubstr("Connection: close\r\n"));
}

TEST_F(HTTPServerTest, RefusesBadRequestsOverTheWire) {
  start();
  const struct {
    const char* name;
    std::string raw;
    bool halfClose;
    int status;
    std::string body;
  } kCases[] = {
      {"parser refusal", "GET  / HTTP/1.1\r\nHost: localhost\r\n\r\n", false, 400,
       R"({"error":"Bad request line"})"},
      {"foreign host", get("/private", "evil.example"), false, 421, R"({"error":"Bad Host"})"},
      {"HTTP/1.0 without host", "GET / HTTP/1.0\r\n\r\n", false, 421, R"({"error":"Bad Host"})"},
      {"half-closed head", "GET / HTTP/1.1\r\nHo", true, 400, R"({"error":"Incomplete request"})"},
      {"half-closed body", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\nab",
       true, 400, R"({"error":"Incomplete request"})"},
      {"head too large", "GET /" + std::string(20000, 'a'), false, 431,
       R"({"error":"Headers too large"})"},
      {"preflight refusal", get("/private"), false, 401,
       R"({"error":"Pair this phone with Tolly Mac first"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    client->send(c.raw);
    if (c.halfClose) client->shutdownSending();
    const auto reply = client->readToEnd();
    EXPECT_EQ(RawClient::status(reply.bytes), c.status);
    EXPECT_EQ(RawClient::body(reply.bytes), c.body);
    EXPECT_TRUE(reply.closed);
  }
  EXPECT_EQ(preflights_, 2) << "only heads with an accepted Host reach preflight: "
                               "the half-closed body and the refused path";

  auto silent = connect();
  silent->shutdownSending();
  const auto reply = silent->readToEnd();
  EXPECT_EQ(reply.bytes, "");
  EXPECT_TRUE(reply.closed);
}

// The phone whose request was refused before its body was read still reads
// the whole answer while it goes on sending, then an orderly close.
TEST_F(HTTPServerTest, RefusedClientSendingItsBodyReadsTheAnswer) {
  start();
  auto client = connect();
  client->send("POST /private HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65536\r\n\r\n" +
               std::string(1000, 'x'));
  EXPECT_THAT(client->readUntil("first\"}"), HasSubstr("401 Unauthorized"));
  client->send(std::string(64536, 'x'));
  client->shutdownSending();
  const auto reply = client->readToEnd();
  EXPECT_FALSE(reply.reset);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(RawClient::status(reply.bytes), 401);
}

// An answered client that never closes holds its place only for the drain.
TEST_F(HTTPServerTest, DrainingEndsAfterTheDrainTime) {
  HTTPServer::Options options;
  options.maxConnectionsPerPeer = 1;
  start(options);
  auto client = connect();
  client->send(get("/private"));
  EXPECT_THAT(client->readUntil("first\"}"), HasSubstr("401"));
  awaitTimers(1);  // The drain.
  EXPECT_EQ(RawClient::status(connect()->readToEnd().bytes), 503);
  clock_.advance(1.0);
  auto next = connect();
  next->send(get());
  EXPECT_EQ(RawClient::status(next->readToEnd().bytes), 200);
}

TEST_F(HTTPServerTest, RequestTimeIsCountedFromAcceptance) {
  start();
  auto client = connect();
  awaitTimers(1);
  for (int i = 0; i < 9; ++i) {
    client->send("G");  // A trickle does not extend the time.
    clock_.advance(1.0);
  }
  clock_.advance(0.9);
  EXPECT_FALSE(client->readable(50ms));
  clock_.advance(0.1);
  const auto reply = client->readToEnd();
  EXPECT_EQ(RawClient::status(reply.bytes), 408);
  EXPECT_EQ(RawClient::body(reply.bytes), R"({"error":"Request took too long"})");
}

TEST_F(HTTPServerTest, SlowHandlerStillAnswersAfterTheRequestTime) {
  start();
  auto client = connect();
  client->send(get("/slow"));
  // The request timer is armed at acceptance and off once the request is
  // complete, so after the handler has begun the one timer is its sleep.
  ASSERT_TRUE(test::eventually([&] { return sleepingHandlers_ != 0; }, 10s, "the handler to run"));
  awaitTimers(1);
  clock_.advance(30);
  const auto reply = client->readToEnd();
  EXPECT_EQ(RawClient::status(reply.bytes), 200);
}

TEST_F(HTTPServerTest, ConnectionLimitsPerPeerAndInTotal) {
  start();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 16; ++i) held.push_back(connect("127.0.0.1"));
  awaitTimers(16);
  {
    auto seventeenth = connect("127.0.0.1");
    auto refused = seventeenth->readToEnd();
    EXPECT_EQ(RawClient::status(refused.bytes), 503);
    EXPECT_EQ(RawClient::body(refused.bytes), R"({"error":"Too many connections"})");
  }
  {
    // Another peer is not starved by the first one's flood.
    auto other = connect("127.0.0.2");
    other->send(get());
    EXPECT_EQ(RawClient::status(other->readToEnd().bytes), 200);
  }

  for (int peer = 3; held.size() < 64; ++peer) {
    for (int i = 0; i < 16 && held.size() < 64; ++i) {
      held.push_back(connect("127.0.0." + std::to_string(peer)));
    }
  }
  awaitTimers(64);
  // Full: the newcomer takes the place of the connection silent longest
  // (all are silent since acceptance: the first one accepted).
  auto next = connect("127.0.0.9");
  next->send(get());
  EXPECT_EQ(RawClient::status(next->readToEnd().bytes), 200);
  EXPECT_EQ(held.front()->readToEnd().bytes, "") << "closed without an answer";
}

// Four addresses holding every place with idle connections must not lock a
// phone out: each newcomer takes the place of the one silent longest.
TEST_F(HTTPServerTest, IdleConnectionsGiveWayWhenTheServerIsFull) {
  HTTPServer::Options options;
  options.maxConnections = 4;
  options.maxConnectionsPerPeer = 2;
  start(options);
  std::vector<std::unique_ptr<RawClient>> held;
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}) held.push_back(connect(from));
  awaitTimers(4);
  std::vector<std::unique_ptr<RawClient>> phones;  // Kept open: answered, they keep their places.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto& phone = phones.emplace_back(connect("127.0.0." + std::to_string(3 + round)));
    phone->send(get());
    EXPECT_THAT(phone->readUntil(": "), HasSubstr(" 200 "));
    EXPECT_EQ(held[static_cast<std::size_t>(round)]->readToEnd().bytes, "");
  }
}

// A refused connection hears its 503 at once, however many came before it
// and still hold their connections open.
TEST_F(HTTPServerTest, EveryRefusedConnectionIsAnswered) {
  HTTPServer::Options options;
  options.maxConnections = 2;
  options.maxConnectionsPerPeer = 1;
  start(options);
  auto holder = connect("127.0.0.1");
  awaitTimers(1);
  std::vector<std::unique_ptr<RawClient>> refused;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    refused.push_back(connect("127.0.0.1"));
    EXPECT_THAT(refused.back()->readUntil("connections\"}"), HasSubstr(" 503 "));
  }
}

TEST(HTTPServerPeerTest, AnIPv6SlashSixtyFourIsOnePeer) {
  const struct {
    const char* peer;
    const char* group;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb:cccc:dddd:eeee", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"fe80::1", "fe80::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(HTTPServer::peerGroup(c.peer), c.group);
  }
}

TEST_F(HTTPServerTest, MappedIPv4PeerCountsAsItsIPv4Address) {
  HTTPServer::Options options;
  options.bindAddress = "::ffff:127.0.0.1";  // A dual-stack socket, on loopback only.
  start(options);
  auto client = connect();
  client->send(get());
  EXPECT_EQ(RawClient::body(client->readToEnd().bytes), "GET / from 127.0.0.1: ");
}

TEST_F(HTTPServerTest, AcceptingSurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own to check a call
  // (a pipe to probe memory), so with none left it reports a false fault.
  GTEST_SKIP() << "needs every descriptor of the process; runs in the plain build";
#endif
  test::LogCapture log;
  HTTPServer::Options options;
  options.acceptPause = 2.0;
  start(options);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // Use up every descriptor the process may have but one, which the client
  // takes, so the server's accept fails whenever it runs.
  std::vector<int> filler;
  rlimit tight = old;
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  auto client = connect();
  client->send(get());
  const auto logged = test::eventually([&] { return log.text().find("accept failed") != std::string::npos; }, 10s,
                                       "the failed accept to be logged");
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(logged);
  ASSERT_THAT(log.text(), HasSubstr("accept failed: Too many open files"));
  awaitTimers(1);  // The pause.
  clock_.advance(2.0);
  EXPECT_EQ(RawClient::status(client->readToEnd().bytes), 200);
}

TEST_F(HTTPServerTest, StopClosesOpenConnectionsAndListener) {
  start();
  auto client = connect();
  awaitTimers(1);
  stop();
  EXPECT_TRUE(client->readToEnd().closed);
  EXPECT_THROW(connect(), std::runtime_error);
}

TEST_F(HTTPServerTest, ListenersAreCloseOnExecAndPortInUseFails) {
  start();
  int listening = -1;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0 &&
        sa.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port) == port_) {
      listening = fd;
    }
  }
  ASSERT_GE(listening, 0);
  EXPECT_TRUE(::fcntl(listening, F_GETFD) & FD_CLOEXEC);

  HTTPServer::Options taken;
  taken.bindAddress = "127.0.0.1";
  taken.port = port_;
  HTTPServer second(context_, clock_, taken);
  EXPECT_THROW(asio::co_spawn(context_, second.start(), asio::use_future).get(), std::system_error);
}

}  // namespace
}  // namespace tolly
