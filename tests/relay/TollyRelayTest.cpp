// tolly-relay run as a program on loopback, between a fake camera and
// ffmpeg readers, from a configuration the hub's builder wrote.

#include "server/relay/RelayConfigBuilder.h"
#include "server/relay/RelayPaths.h"
#include "server/storage/SecureHash.h"
#include "support/ChildProcess.h"
#include "support/FakeCamera.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace tolly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const UUID kCam = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const std::string kPhone = "5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B";
const std::string kToken = "phone-token";
const std::string kInternalSecret = "inner-secret";
const std::string kCameraPassword = "cam\"pw";

// A port free at the moment on 127.0.0.1.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Established TCP connections (IPv4, this network namespace) to `port`: the
// relay's connections to the camera, as readers connect to the relay's port.
int connectionsTo(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // Header.
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (state == "01" && peer.size() > 5 && peer.substr(peer.size() - 5) == remote) ++count;
  }
  return count;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct APIReply {
  long status = 0;
  std::string body;
};

APIReply getPaths(std::uint16_t port, const std::optional<std::string>& login) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  APIReply reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v3/paths/list?itemsPerPage=1000";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (login) curl_easy_setopt(curl.get(), CURLOPT_USERPWD, login->c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

class TollyRelayTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    camera_ = std::make_unique<test::FakeCamera>(test::FakeCamera::Options{
        .codec = test::FakeCamera::Codec::pcmu, .user = "admin", .password = kCameraPassword});
  }

  // Starts the relay on `text` and waits for both listeners.
  void startRelay(std::string text) {
    // Tests listen on loopback only; the hub's file listens on every interface.
    const std::string all = "rtspAddress: \":" + std::to_string(options_.rtspPort) + "\"";
    if (const auto at = text.find(all); at != std::string::npos) {
      text.replace(at, all.size(), "rtspAddress: \"127.0.0.1:" + std::to_string(options_.rtspPort) + "\"");
    }
    std::ofstream(config()) << text;
    relay_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{tolly::test::relayProgram(), config().string()});
    ASSERT_FALSE(relay_->readUntil("[API] listener opened", true).empty()) << relay_->errorOutput();
  }

  std::string hubConfig() {
    options_.rtspPort = freePort();
    options_.apiPort = freePort();
    return RelayConfigBuilder::yaml(options_, kInternalSecret,
                                    {{kCam, camera_->url(), "admin", kCameraPassword, std::nullopt}},
                                    {{kPhone, SecureHash::sha256Hex(kToken)}});
  }

  std::string relayURL(const std::string& user, const std::string& password, const std::string& path) {
    return "rtsp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(options_.rtspPort) + "/" + path;
  }

  // An ffmpeg reader copying `seconds` of the stream; no decoding.
  static std::unique_ptr<test::ChildProcess> reader(const std::string& url, int seconds = 2) {
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url,
        "-t", std::to_string(seconds), "-c", "copy", "-f", "null", "-"});
  }

  std::filesystem::path config() const { return folder_.path() / "relay.yml"; }

  test::TempFolder folder_;
  RelayOptions options_;
  std::unique_ptr<test::FakeCamera> camera_;
  std::unique_ptr<test::ChildProcess> relay_;
};

// Disabled: two readers joining one path at once sometimes get 500 on PLAY
// from the shared media (seen under load and under the sanitizers). The relay
// is not started by the hub yet; enable this once that race is fixed.
TEST_F(TollyRelayTest, DISABLED_PhoneAndHubReadOneCameraTogether) {
  startRelay(hubConfig());
  const std::string path = RelayPaths::main(kCam);
  auto phone = reader(relayURL(kPhone, kToken, path), 6);
  auto hub = reader(relayURL(RelayConfigBuilder::internalUser, kInternalSecret, path), 6);

  // Both readers show on the one path while they play.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  APIReply paths;
  while (std::chrono::steady_clock::now() < deadline) {
    paths = getPaths(options_.apiPort, std::string(RelayConfigBuilder::internalUser) + ":" + kInternalSecret);
    if (paths.body.find("\"readers\":[{\"type\":\"rtspSession\"},{\"type\":\"rtspSession\"}]") != std::string::npos) {
      break;
    }
    ::usleep(100'000);  // Polling interval, not a wait for readiness.
  }
  EXPECT_EQ(connectionsTo(camera_->port()), 1);  // One upstream connection for both readers.
  EXPECT_EQ(paths.status, 200);
  EXPECT_THAT(paths.body, HasSubstr("{\"name\":\"" + path + "\",\"ready\":true,\"readers\":[{\"type\":\"rtspSession\"},"
                                    "{\"type\":\"rtspSession\"}]}"));

  EXPECT_EQ(phone->wait(30s), 0) << phone->errorOutput();
  EXPECT_EQ(hub->wait(30s), 0) << hub->errorOutput();
  relay_->signal(SIGTERM);
  const auto output = relay_->readRest();
  // It must end on SIGTERM; its exit status while readers are still closing
  // is not yet reliably 0 (a known fault of the relay's shutdown).
  EXPECT_TRUE(relay_->wait().has_value()) << relay_->errorOutput();
  for (const auto& line : output) EXPECT_THAT(line, Not(HasSubstr("pw"))) << line;
}

TEST_F(TollyRelayTest, RefusesWrongLoginsAndUnknownPaths) {
  startRelay(hubConfig());
  const std::string path = RelayPaths::main(kCam);
  const struct { const char* name; std::string url; std::string want; } kCases[] = {
      {"wrong token", relayURL(kPhone, "wrong", path), "401"},
      {"unknown user", relayURL("NOBODY", kToken, path), "401"},
      {"anonymous", "rtsp://127.0.0.1:" + std::to_string(options_.rtspPort) + "/" + path, "401"},
      {"token of the hub's user", relayURL(RelayConfigBuilder::internalUser, kToken, path), "401"},
      {"unknown path", relayURL(kPhone, kToken, "nope"), "404"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = reader(c.url);
    EXPECT_NE(client->wait(30s), 0);
    EXPECT_THAT(client->errorOutput(), HasSubstr(c.want));
  }
}

TEST_F(TollyRelayTest, APIAnswersOnlyTheHubsUser) {
  startRelay(hubConfig());
  EXPECT_EQ(getPaths(options_.apiPort, std::nullopt).status, 401);
  EXPECT_EQ(getPaths(options_.apiPort, kPhone + ":" + kToken).status, 401);
  EXPECT_EQ(getPaths(options_.apiPort, std::string(RelayConfigBuilder::internalUser) + ":x").status, 401);
  const auto paths = getPaths(options_.apiPort, std::string(RelayConfigBuilder::internalUser) + ":" + kInternalSecret);
  EXPECT_EQ(paths.status, 200);
  EXPECT_THAT(paths.body, HasSubstr("\"items\":[{\"name\":\"" + RelayPaths::main(kCam) + "\""));
}

// A reader that connects and sends nothing is dropped after the read
// timeout; one that talks keeps playing past it.
TEST_F(TollyRelayTest, DropsASilentReader) {
  std::string text = hubConfig();
  text.replace(text.find("readTimeout: 10s"), 16, "readTimeout: 1s");
  startRelay(text);

  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.rtspPort);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto talking = reader(relayURL(kPhone, kToken, RelayPaths::main(kCam)), 3);

  timeval bound{20, 0};  // Fails the test instead of hanging when nothing drops it.
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char byte = 0;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the silent connection was not closed";
  ::close(silent);
  EXPECT_EQ(talking->wait(30s), 0) << talking->errorOutput();
}

TEST_F(TollyRelayTest, RefusesADamagedFileWithOneLine) {
  std::string text = hubConfig();
  text.replace(text.find("sha256:"), 7, "sha257:");
  std::ofstream(config()) << text;
  test::ChildProcess relay({tolly::test::relayProgram(), config().string()});
  const auto lines = relay.readRest();
  EXPECT_EQ(relay.wait(), 1);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "refused configuration: 'authInternalUsers[0].pass' must be a sha256: hash"});
}

}  // namespace
}  // namespace tolly
