/*
 * Tests WebApp as the preflight in front of a stub API on a real HTTPServer bound to loopback. It
 * checks that the page and its content-hashed assets are served with strict headers, that other
 * paths reach the API, and that requests carrying a foreign Origin are refused. The fixture runs
 * the io_context on a background thread. Each test sends one raw HTTP request per connection
 * through send() and reads the status, the body and the lower-cased headers.
 */
#include "server/web/WebApp.h"

#include "core/model/ManualClock.h"
#include "server/storage/SecureHash.h"
#include "support/RawClient.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

namespace tolly {
namespace {

using test::RawClient;
using ::testing::HasSubstr;
using ::testing::Not;

// The page in front of a stand-in API on a real HTTPServer on 127.0.0.1,
// wired as the hub wires it: the API refuses /v1 without a token, knows
// nothing else, and answers what gets through with "api".
class WebAppTest : public ::testing::Test {
protected:
  // The host policy admits only "localhost", which matches the Host header that send() writes. The
  // lambda wrapped by WebApp::inFrontOf stands for the API's own preflight: 401 for /v1/ and 404
  // for everything else. The handler's "api" is reached only by a request that both let through.
  WebAppTest() {
    HTTPServer::Options options;
    options.bindAddress = "127.0.0.1";
    options.hostPolicy = HostPolicy(std::set<std::string>{"localhost"});
    HTTPServer::Routes routes;
    routes.preflight = WebApp::inFrontOf([](const HTTPRequestHead& head, const std::string&) {
      if (head.path.starts_with("/v1/")) return std::optional(HTTPResponse::error(401, "Pair first"));
      return std::optional(HTTPResponse::error(404, "Not found"));
    });
    routes.handler = [](HTTPRequest) -> asio::awaitable<HTTPResponse> { co_return HTTPResponse{200, {}, "api"}; };
    server_ = std::make_unique<HTTPServer>(context_, clock_, options, std::move(routes));
    // start() is spawned onto the loop thread and awaited here through a future; the port it
    // yields is where send() connects.
    port_ = asio::co_spawn(context_, server_->start(), asio::use_future).get();
  }
  // The server is stopped first, while the loop still runs its coroutine. Only then is the work
  // guard released and the context stopped, so that run() returns and the join can finish.
  ~WebAppTest() override {
    asio::co_spawn(context_, server_->stop(), asio::use_future).get();
    work_.reset();
    context_.stop();
    loop_.join();
  }

  struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // Names lower-cased.
    std::string body;
    std::string raw;
  };

  // The Origin header is sent only when origin is non-empty. The reply is read until the server
  // closes the connection. Headers come from the text before the blank line. The regex requires a
  // preceding CRLF, so the status line is skipped. A repeated header name keeps its last value.
  Reply send(const std::string& method, const std::string& path, const std::string& origin = "") {
    RawClient client("127.0.0.1", port_);
    const std::string from = origin.empty() ? "" : "Origin: " + origin + "\r\n";
    client.send(method + " " + path + " HTTP/1.1\r\nHost: localhost:8095\r\n" + from + "\r\n");
    Reply reply;
    reply.raw = client.readToEnd().bytes;
    reply.status = RawClient::status(reply.raw);
    reply.body = RawClient::body(reply.raw);
    const std::string head = reply.raw.substr(0, reply.raw.find("\r\n\r\n"));
    static const std::regex kLine("\r\n([^:\r\n]+): ([^\r\n]*)");
    for (auto it = std::sregex_iterator(head.begin(), head.end(), kLine); it != std::sregex_iterator(); ++it) {
      std::string name = (*it)[1];
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = (*it)[2];
    }
    return reply;
  }

  // Declaration order matters: the context exists before the work guard and the thread. The guard
  // keeps run() from returning while the loop is idle before the server starts.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::thread loop_{[this] { context_.run(); }};
  ManualClock clock_;
  std::unique_ptr<HTTPServer> server_;
  std::uint16_t port_ = 0;
};

// The assets a page or script names: "/app.1a2b3c4d5e6f.js" and the like,
// in either quotes (a module's imports).
std::vector<std::string> assetsNamedBy(const std::string& page) {
  // Matches a quoted path whose name is followed by exactly 12 lowercase hex digits and a
  // lowercase extension, such as "/app.1a2b3c4d5e6f.js", and captures it without the quotes.
  static const std::regex kAsset("[\"'](/[A-Za-z0-9_-]+\\.[0-9a-f]{12}\\.[a-z]+)[\"']");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kAsset); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Every page and asset reply must carry exactly this policy and nosniff, and no header whose name
// contains "access-control".
void expectLockedDown(const std::map<std::string, std::string>& headers) {
  EXPECT_EQ(headers.at("content-security-policy"), WebApp::kContentSecurityPolicy);
  EXPECT_EQ(headers.at("x-content-type-options"), "nosniff");
  for (const auto& [name, value] : headers) {
    EXPECT_THAT(name, Not(HasSubstr("access-control"))) << "no other origin may read the hub";
  }
}

TEST_F(WebAppTest, ServesThePageRevalidatedEachTimeUnderAStrictPolicy) {
  const Reply page = send("GET", "/");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.at("cache-control"), "no-cache");
  EXPECT_EQ(page.headers.at("content-length"), std::to_string(page.body.size()));
  expectLockedDown(page.headers);
  const std::string policy = WebApp::kContentSecurityPolicy;
  EXPECT_THAT(policy, HasSubstr("default-src 'self'"));
  EXPECT_THAT(policy, Not(HasSubstr("unsafe")));
  // Inline code would be refused by that policy: the page carries none.
  EXPECT_THAT(page.body, Not(HasSubstr("<script>")));
  EXPECT_THAT(page.body, Not(HasSubstr("<style")));
  EXPECT_THAT(page.body, Not(HasSubstr(" style=")));
  // Also rejects inline event-handler attributes such as onclick=, which the policy would block.
  EXPECT_FALSE(std::regex_search(page.body, std::regex(" on[a-z]+=")));
}

// Scripts import the page's shared modules by their hashed names too, so a
// module that changes is never taken from an old copy.
TEST_F(WebAppTest, EveryAssetThePageNamesIsServedUnderItsContentHashForGood) {
  const std::string page = send("GET", "/").body;
  std::vector<std::string> assets = assetsNamedBy(page);
  const std::map<std::string, std::string> kTypes = {
      {"js", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"}, {"svg", "image/svg+xml"}};
  std::set<std::string> kinds;
  std::set<std::string> seen;
  std::set<std::string> imported;
  // Indexed rather than range-based because assets grows inside the loop. The assets each file
  // names are appended and fetched in turn, and seen skips repeats, so mutual imports still end.
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const std::string path = assets[i];
    if (!seen.insert(path).second) continue;
    SCOPED_TRACE(path);
    const Reply asset = send("GET", path);
    ASSERT_EQ(asset.status, 200);
    // Rejects an import by an unhashed name such as from '/dom.js'.
    EXPECT_FALSE(std::regex_search(asset.body, std::regex("from '/[a-z]+\\.js'"))) << "an import by a name not served";
    for (const auto& named : assetsNamedBy(asset.body)) {
      assets.push_back(named);
      // Keeps the stem before the first dot, so an import of the dom module counts as "/dom".
      imported.insert(named.substr(0, named.find('.')));
    }
    const std::string extension = path.substr(path.rfind('.') + 1);
    kinds.insert(extension);
    EXPECT_EQ(asset.headers.at("content-type"), kTypes.at(extension));
    EXPECT_EQ(asset.headers.at("cache-control"), "public, max-age=31536000, immutable");
    expectLockedDown(asset.headers);
    // The name changes exactly when the bytes do.
    const std::string hash = path.substr(path.rfind('.', path.rfind('.') - 1) + 1, 12);
    EXPECT_EQ(SecureHash::sha256Hex(asset.body).substr(0, 12), hash);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"css", "js", "svg"})) << page;
  // Exactly the dom and pairing modules must be imported by hashed name somewhere among the
  // assets.
  EXPECT_EQ(imported, (std::set<std::string>{"/dom", "/pairing"}));
  EXPECT_THAT(page, HasSubstr("<script type=\"module\" src=\"/app."));
}

// An Origin passes only when it is http or https on localhost:8095, in any letter case; those
// requests reach the API's 401. Another host, another port, "null" or another scheme gets 403 with
// kForeign, even for the page itself. A request without Origin passes. The root answers only GET,
// and unhashed names fall through to the API's 404.
TEST_F(WebAppTest, LeavesEverythingElseToTheAPIAndRefusesOtherOrigins) {
  constexpr const char* kForeign = R"({"error":"Requests from other web pages are refused"})";
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
    // Empty means send() adds no Origin header.
    std::string origin = "";
  } kCases[] = {
      // Another site's page can neither start pairing nor guess codes, nor
      // read the page into its own.
      {"POST", "/v1/pair/start", 403, kForeign, "http://evil.example"},
      {"POST", "/v1/pair/confirm", 403, kForeign, "http://localhost:8096"},
      {"GET", "/", 403, kForeign, "null"},
      // The page's own calls pass, whatever the letter case.
      {"GET", "/v1/cameras", 401, R"({"error":"Pair first"})", "http://LOCALHOST:8095"},
      {"DELETE", "/v1/cameras/x", 401, R"({"error":"Pair first"})", "https://localhost:8095"},
      {"POST", "/v1/pair/start", 403, kForeign, "ftp://localhost:8095"},
      {"POST", "/", 405, R"({"error":"Method not allowed"})"},
      {"DELETE", "/", 405, R"({"error":"Method not allowed"})"},
      {"GET", "/app.js", 404, R"({"error":"Not found"})"},  // Only hashed names are served.
      {"GET", "/index.html", 404, R"({"error":"Not found"})"},
      {"GET", "/v1/cameras", 401, R"({"error":"Pair first"})"},
      {"GET", "/v1/pair/start", 401, R"({"error":"Pair first"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.origin);
    const Reply reply = send(c.method, c.path, c.origin);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // These replies must be no-store, unlike the page's no-cache and the assets' year-long
    // immutable caching.
    EXPECT_EQ(reply.headers.at("cache-control"), "no-store");
    for (const auto& [name, value] : reply.headers) EXPECT_THAT(name, Not(HasSubstr("access-control")));
  }
}

}  // namespace
}  // namespace tolly
