#include "server/relay/RelayAPIClient.h"

#include "server/relay/RelayConfigBuilder.h"
#include "server/relay/RelayPaths.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/HangingPort.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace tolly {
namespace {

using Paths = std::optional<std::vector<RelayPathStatus>>;

TEST(RelayAPIClientTest, ParsesThePathList) {
  const struct { const char* name; std::string body; Paths want; } kCases[] = {
      {"full", R"({"itemCount":2,"items":[{"name":"a","ready":true,"readers":[{"type":"rtspSession"},{}]},
                  {"name":"b","ready":false,"readers":[],"extra":1}]})",
       std::vector<RelayPathStatus>{{"a", true, 2}, {"b", false, 0}}},
      {"optional members absent", R"({"items":[{"name":"a"}]})", std::vector<RelayPathStatus>{{"a", false, 0}}},
      {"no items", R"({"pageCount":0})", std::vector<RelayPathStatus>{}},
      {"null items", R"({"items":null})", std::vector<RelayPathStatus>{}},
      {"name missing", R"({"items":[{"ready":true}]})", std::nullopt},
      {"name not text", R"({"items":[{"name":5}]})", std::nullopt},
      {"items not a list", R"({"items":{}})", std::nullopt},
      {"not an object", R"([1])", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelayAPIClient::parsePaths(c.body), c.want);
  }
}

// What the bundled relay adds: why a path does not stream, and why its file
// was refused; a malformed addition is ignored, not a failed poll.
TEST(RelayAPIClientTest, ReadsWhyPathsDoNotStream) {
  const auto listing = RelayAPIClient::parseListing(
      R"({"items":[{"name":"a","ready":false,"sourceError":{"kind":"login","text":"Wrong username or password"}},
                   {"name":"b","sourceError":"odd"}],"configError":"refused configuration: x"})");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->paths, (std::vector<RelayPathStatus>{
                                {"a", false, 0, RelayPathStatus::SourceError{"login", "Wrong username or password"}},
                                {"b", false, 0}}));
  EXPECT_EQ(listing->configError, "refused configuration: x");
}

// Against the bundled relay, with a proxy in the environment that would
// swallow the request (and the internal login) if it were used.
TEST(RelayAPIClientTest, ProbesTheRelayDirectlyEvenWithAProxySet) {
  const UUID cam = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  RelayOptions options;
  options.rtspPort = test::freeLoopbackPort();
  options.apiPort = test::freeLoopbackPort();
  std::string text = RelayConfigBuilder::yaml(options, "inner", {{cam, "rtsp://127.0.0.1:9/x", {}, {}, {}}}, {});
  const std::string all = "rtspAddress: \":";
  text.replace(text.find(all), all.size(), "rtspAddress: \"127.0.0.1:");
  test::TempFolder folder;
  std::ofstream(folder.path() / "relay.yml") << text;
  test::ChildProcess relay({tolly::test::relayProgram(), (folder.path() / "relay.yml").string()});
  ASSERT_FALSE(relay.readUntil("[API] listener opened", true).empty()) << relay.errorOutput();

  test::HangingPort proxy;
  test::ScopedEnvironment environment;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    environment.set(name, "http://127.0.0.1:" + std::to_string(proxy.port()));
  }
  environment.set("no_proxy", std::nullopt);
  environment.set("NO_PROXY", std::nullopt);

  const auto listing = RelayAPIClient::probe(options.apiPort, RelayConfigBuilder::internalUser, "inner");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->paths.size(), 1u);
  EXPECT_EQ(listing->paths[0].name, RelayPaths::main(cam));
  EXPECT_FALSE(listing->paths[0].ready);
  EXPECT_EQ(RelayAPIClient::probe(options.apiPort, RelayConfigBuilder::internalUser, "wrong"), std::nullopt);

  // Where the watchers read: the hub's login is taken, a wrong one is not,
  // and a port where no relay listens says so.
  EXPECT_EQ(RelayAPIClient::readCheck("127.0.0.1", options.rtspPort, RelayConfigBuilder::internalUser, "inner"),
            std::nullopt);
  EXPECT_EQ(RelayAPIClient::readCheck("127.0.0.1", options.rtspPort, RelayConfigBuilder::internalUser, "wrong"),
            "The relay at 127.0.0.1:" + std::to_string(options.rtspPort) + " does not take the hub's login");
  const auto nobody = test::freeLoopbackPort();
  const auto refused = RelayAPIClient::readCheck("127.0.0.1", nobody, RelayConfigBuilder::internalUser, "inner");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("The hub cannot reach its relay at 127.0.0.1:" + std::to_string(nobody) + ": ", 0), 0u)
      << *refused;
}

}  // namespace
}  // namespace tolly
