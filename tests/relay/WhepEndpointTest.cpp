// The relay's WHEP signalling, run as the program on loopback between the
// fake camera and a webrtcbin standing in for a browser, from a
// configuration the hub's builder wrote.

#include "server/relay/RelayConfigBuilder.h"
#include "server/relay/RelayPaths.h"
#include "server/storage/SecureHash.h"
#include "support/BrowserStandIn.h"
#include "support/ChildProcess.h"
#include "support/FakeCamera.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

namespace tolly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const UUID kCam = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const std::string kPhone = "5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B";
const std::string kOtherPhone = "6F7A8B9C-0D1E-4F2A-8B3C-4D5E6F7A8B9C";
const std::string kInternalSecret = "inner-secret";
const std::string kCameraPassword = "cam-pw-7";
// The test tone is at 0.5 of full scale: well above this after Opus.
constexpr double kHeard = 0.05;

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Reply {
  long status = 0;
  std::string body;
  std::string location;
  std::string contentType;
};

size_t collectHeader(char* data, size_t size, size_t count, void* out) {
  auto* reply = static_cast<Reply*>(out);
  const std::string line(data, size * count);
  const auto value = [&] { return line.substr(line.find(':') + 2, line.find_last_not_of("\r\n") - line.find(':') - 1); };
  if (strncasecmp(line.c_str(), "Location:", 9) == 0) reply->location = value();
  if (strncasecmp(line.c_str(), "Content-Type:", 13) == 0) reply->contentType = value();
  return size * count;
}

class WhepEndpointTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  void startCamera(bool video = false, test::FakeCamera::Codec codec = test::FakeCamera::Codec::pcmu) {
    camera_ = std::make_unique<test::FakeCamera>(test::FakeCamera::Options{
        .codec = codec, .video = video, .user = "admin", .password = kCameraPassword});
  }

  std::string config(std::vector<std::string> phones = {kPhone, kOtherPhone}, bool withCamera = true) {
    if (options_.rtspPort == 8096) {
      options_.rtspPort = test::freeLoopbackPort();
      options_.apiPort = test::freeLoopbackPort();
      options_.webrtcFirstUDPPort = test::freeLoopbackPort();
      options_.bindAddress = "127.0.0.1";
    }
    std::vector<RelaySource> sources;
    if (withCamera) sources.push_back({kCam, camera_->url(), "admin", kCameraPassword, std::nullopt});
    std::vector<RelayReader> readers;
    for (const auto& phone : phones) readers.push_back({phone, SecureHash::sha256Hex("token-" + phone)});
    return RelayConfigBuilder::yaml(options_, kInternalSecret, sources, readers);
  }

  void writeConfig(const std::string& text) {
    const auto next = folder_.path() / "relay.yml.new";
    std::ofstream(next) << text;
    std::filesystem::rename(next, folder_.path() / "relay.yml");
  }

  void startRelay() {
    writeConfig(config());
    relay_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{test::relayProgram(), (folder_.path() / "relay.yml").string()});
    ASSERT_FALSE(relay_->readUntil("[path " + path() + "] stream ready").empty()) << relay_->errorOutput();
  }

  static std::string path() { return RelayPaths::main(kCam); }

  Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& device = kPhone, bool login = true) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    Reply reply;
    const std::string url = "http://127.0.0.1:" + std::to_string(options_.apiPort) + target;
    const std::string userPassword = std::string(RelayConfigBuilder::internalUser) + ":" + kInternalSecret;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/sdp");
    headers = curl_slist_append(headers, ("X-Tolly-Device: " + device).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    if (login) curl_easy_setopt(curl.get(), CURLOPT_USERPWD, userPassword.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    return reply;
  }

  // Offers `browser` to the camera's path as `device` and takes the answer.
  Reply listen(test::BrowserStandIn& browser, const std::string& device = kPhone, const std::string& query = "") {
    const std::string offer = browser.offer();
    EXPECT_FALSE(offer.empty());
    Reply reply = request("POST", "/v3/whep/" + path() + query, offer, device);
    if (reply.status == 201) {
      EXPECT_TRUE(browser.accept(reply.body)) << reply.body;
    }
    return reply;
  }

  // Reads the relay's output until a line holding `text`.
  bool relaySays(const std::string& text, std::chrono::seconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = relay_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return false;
      seen_.push_back(*line);
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }

  test::TempFolder folder_;
  RelayOptions options_;
  std::unique_ptr<test::FakeCamera> camera_;
  std::unique_ptr<test::ChildProcess> relay_;
  std::vector<std::string> seen_;  // Relay lines read by relaySays.
};

// Two browsers hear the camera's G.711 tone as Opus over one camera
// connection and one encoder; the answer offers host candidates on the
// relay's address and port range only, and nothing of the camera's login;
// DELETE ends a session once.
TEST_F(WhepEndpointTest, BrowsersHearTheCameraThroughOneEncoder) {
  startCamera();
  startRelay();
  test::BrowserStandIn first;
  const Reply reply = listen(first);
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.contentType, "application/sdp");
  EXPECT_THAT(reply.location, ::testing::StartsWith("/v3/whep/" + path() + "/"));
  EXPECT_THAT(reply.body, Not(HasSubstr(kCameraPassword)));
  EXPECT_THAT(reply.body, Not(HasSubstr("rtsp://")));
  const std::regex candidate("a=candidate:\\S+ \\d+ (\\S+) \\d+ (\\S+) (\\d+) typ (\\S+)");
  int candidates = 0;
  for (std::sregex_iterator at(reply.body.begin(), reply.body.end(), candidate), end; at != end; ++at) {
    ++candidates;
    EXPECT_EQ((*at)[1], "UDP");
    EXPECT_EQ((*at)[2], "127.0.0.1");
    EXPECT_EQ((*at)[4], "host");
    const int port = std::stoi((*at)[3]);
    EXPECT_GE(port, options_.webrtcFirstUDPPort);
    EXPECT_LT(port, options_.webrtcFirstUDPPort + 64);
  }
  EXPECT_GT(candidates, 0) << reply.body;
  EXPECT_TRUE(first.waitForSound(kHeard, 15s));

  test::BrowserStandIn second;
  ASSERT_EQ(listen(second, kOtherPhone).status, 201);
  EXPECT_TRUE(second.waitForSound(kHeard, 15s));
  EXPECT_TRUE(first.waitForSound(kHeard, 5s));

  EXPECT_EQ(request("DELETE", reply.location).status, 204);
  EXPECT_TRUE(first.waitForSilence(1s, 10s));
  EXPECT_EQ(request("DELETE", reply.location).status, 404);
  EXPECT_TRUE(second.waitForSound(kHeard, 5s));
  relaySays("closed: ended by the browser");
  int encoders = 0;
  for (const auto& line : seen_) encoders += line.find("encoding the sound for browsers") != std::string::npos;
  EXPECT_EQ(encoders, 1);
}

// Every refusal is a clear error in the API's format and leaves nothing
// running: the path list shows no browser afterwards.
TEST_F(WhepEndpointTest, RefusesWhatItCannotServe) {
  startCamera();
  startRelay();
  test::BrowserStandIn browser;
  const std::string offer = browser.offer();
  test::BrowserStandIn deaf({.video = true, .audio = false});
  const std::string noSound = deaf.offer();
  const struct {
    const char* name;
    std::string method, target, body, device;
    bool login;
    long status;
    std::string error;
  } cases[] = {
      {"no login", "POST", "/v3/whep/" + path(), offer, kPhone, false, 401, "authentication error"},
      {"unknown path", "POST", "/v3/whep/nothing-here", offer, kPhone, true, 404, "No such camera"},
      {"not SDP", "POST", "/v3/whep/" + path(), "hello", kPhone, true, 400, "The offer is not valid SDP"},
      {"no sound", "POST", "/v3/whep/" + path(), noSound, kPhone, true, 400, "The offer asks for no sound"},
      {"huge", "POST", "/v3/whep/" + path(), offer + std::string(40000, 'a'), kPhone, true, 413,
       "The offer is too large"},
      {"unknown phone", "POST", "/v3/whep/" + path(), offer, "ABCDEF01-0000-4000-8000-000000000000", true, 503,
       "The relay does not know this phone yet"},
      {"unknown session", "DELETE", "/v3/whep/" + path() + "/no-such-session", "", kPhone, true, 404,
       "No such session"},
      {"wrong method", "GET", "/v3/whep/" + path(), "", kPhone, true, 405, "Method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = request(c.method, c.target, c.body, c.device, c.login);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "{\"error\":\"" + c.error + "\"}");
  }
  // Another phone's session cannot be ended with its location.
  const Reply opened = listen(browser, kOtherPhone);
  ASSERT_EQ(opened.status, 201);
  EXPECT_EQ(request("DELETE", opened.location, "", kPhone).status, 404);
  EXPECT_TRUE(browser.waitForSound(kHeard, 15s));
}

// A camera without a microphone cannot be listened to: a clear 409, and no
// session, encoder or port left behind; the same phone may still ask again.
TEST_F(WhepEndpointTest, RefusesACameraWithoutSound) {
  camera_ = std::make_unique<test::FakeCamera>(test::FakeCamera::Options{
      .video = true, .audio = false, .user = "admin", .password = kCameraPassword});
  startRelay();
  for (const char* query : {"", "?video=0"}) {
    SCOPED_TRACE(query);
    test::BrowserStandIn browser({.video = true});
    const Reply reply = listen(browser, kPhone, query);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, "{\"error\":\"This camera sends no sound\"}");
  }
  EXPECT_THAT(request("GET", "/v3/paths/list").body, Not(HasSubstr("webRTCSession")));
  EXPECT_FALSE(relaySays("encoding the sound for browsers", 1s));
}

// A phone removed from the configuration loses its sessions within 2 s and
// the other phone keeps listening; a removed camera ends its sessions too.
TEST_F(WhepEndpointTest, AccessFollowsPairing) {
  startCamera();
  startRelay();
  test::BrowserStandIn removed;
  test::BrowserStandIn kept;
  ASSERT_EQ(listen(removed, kPhone).status, 201);
  ASSERT_EQ(listen(kept, kOtherPhone).status, 201);
  ASSERT_TRUE(removed.waitForSound(kHeard, 15s));

  writeConfig(config({kOtherPhone}));
  EXPECT_TRUE(removed.waitForSilence(500ms, 2500ms));
  EXPECT_TRUE(kept.waitForSound(kHeard, 5s));
  EXPECT_TRUE(relaySays("closed: its phone was removed"));

  writeConfig(config({kOtherPhone}, false));
  EXPECT_TRUE(kept.waitForSilence(500ms, 2500ms));
  EXPECT_TRUE(relaySays("closed: its camera was removed or changed"));
}

// A phone may hold four sessions; its fifth is refused with a reason while
// another phone still gets one.
TEST_F(WhepEndpointTest, LimitsSessionsPerPhone) {
  startCamera();
  startRelay();
  std::vector<std::unique_ptr<test::BrowserStandIn>> browsers;
  for (int i = 0; i < 4; ++i) {
    browsers.push_back(std::make_unique<test::BrowserStandIn>());
    ASSERT_EQ(listen(*browsers.back()).status, 201) << i;
  }
  test::BrowserStandIn fifth;
  const Reply refused = listen(fifth);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"Too many live sessions on this phone (at most 4): close one first\"}");
  test::BrowserStandIn other;
  EXPECT_EQ(listen(other, kOtherPhone).status, 201);
}

// A camera that drops and comes back is heard again in the same session:
// the session never stays "connected" in silence, and the pause is not
// taken for sound the relay cannot decode.
TEST_F(WhepEndpointTest, SoundComesBackWhenTheCameraReturns) {
  startCamera();
  startRelay();
  test::BrowserStandIn browser;
  ASSERT_EQ(listen(browser).status, 201);
  ASSERT_TRUE(browser.waitForSound(kHeard, 15s));
  camera_->stop();
  EXPECT_TRUE(browser.waitForSilence(1s, 15s));
  camera_->start();
  EXPECT_TRUE(browser.waitForSound(kHeard, 30s));
  EXPECT_FALSE(relaySays("the sound for browsers stopped", 1s));
}

// Camera sound that turns undecodable mid-stream (packets keep coming, no
// decoder reads them) ends every session of the camera with the reason
// instead of leaving them connected in silence; offers meanwhile are refused
// with it, and once the camera's sound is readable again a new offer is
// heard.
TEST_F(WhepEndpointTest, UndecodableSoundEndsTheSessionsWithTheReason) {
  startCamera(false, test::FakeCamera::Codec::aac);
  startRelay();
  const std::string stopped = "Sound stopped: the camera's sound could not be decoded";
  test::BrowserStandIn first;
  test::BrowserStandIn second;
  ASSERT_EQ(listen(first).status, 201);
  ASSERT_EQ(listen(second, kOtherPhone).status, 201);
  ASSERT_TRUE(first.waitForSound(kHeard, 15s));

  camera_->garbleAudio();
  for (int closed = 0; closed < 2; ++closed) {
    ASSERT_TRUE(relaySays("closed: " + stopped, 20s)) << "session " << closed;
  }
  EXPECT_THAT(request("GET", "/v3/paths/list").body, Not(HasSubstr("webRTCSession")));

  test::BrowserStandIn refused;
  const Reply reply = listen(refused);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "{\"error\":\"" + stopped + "\"}");

  camera_->ungarbleAudio();
  test::BrowserStandIn again;
  ASSERT_EQ(listen(again).status, 201);
  EXPECT_TRUE(again.waitForSound(kHeard, 15s));
}

// H.264 reaches the browser without decoding; ?video=0 asks for sound only.
TEST_F(WhepEndpointTest, WatchPassesThePictureThrough) {
  startCamera(true);
  startRelay();
  test::BrowserStandIn watching({.video = true});
  ASSERT_EQ(listen(watching).status, 201);
  EXPECT_TRUE(watching.waitForFrames(10, 20s));
  EXPECT_TRUE(watching.waitForSound(kHeard, 10s));

  test::BrowserStandIn listening({.video = true});
  ASSERT_EQ(listen(listening, kPhone, "?video=0").status, 201);
  EXPECT_TRUE(listening.waitForSound(kHeard, 15s));
  EXPECT_FALSE(listening.waitForFrames(1, 2s));
}

}  // namespace
}  // namespace tolly
