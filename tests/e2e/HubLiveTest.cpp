// A phone's browser listens to a camera through the hub's WHEP route:
// `tollymac --headless` with its bundled relay on loopback, the fake camera
// playing a tone, and a webrtcbin standing in for the browser.

#include "server/storage/FileSecretStore.h"
#include "server/storage/Store.h"
#include "support/BrowserStandIn.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeCamera.h"
#include "support/FreePort.h"
#include "support/HeadlessHub.h"
#include "support/PhoneClient.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <curl/curl.h>

#include <thread>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kPassword = "n1ght:l1ght@3";
const UUID kCam = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
constexpr double kHeard = 0.05;

struct Answer {
  long status = 0;
  std::string body;
  std::string location;
  std::string contentType;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* out) {
  auto* answer = static_cast<Answer*>(out);
  const std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  const std::string value = line.substr(colon + 2, line.find_last_not_of("\r\n") - colon - 1);
  if (strncasecmp(line.c_str(), "Location:", 9) == 0) answer->location = value;
  if (strncasecmp(line.c_str(), "Content-Type:", 13) == 0) answer->contentType = value;
  return size * count;
}

// A request as a browser's page sends WHEP: the bearer token, the offer as
// application/sdp.
Answer whep(const std::string& base, const std::string& method, const std::string& path, const std::string& token,
            const std::string& body = {}, const std::string& type = "application/sdp") {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  Answer answer;
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + type).c_str());
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  const std::string url = base + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 40L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  return answer;
}

// POSTs `offer` until the relay knows the phone (the hub writes a new
// phone into the relay's file at once, the relay reloads it a moment later),
// as the web page retries a 503.
Answer openWhenKnown(const std::string& base, const std::string& route, const std::string& token,
                     const std::string& offer) {
  Answer answer;
  // A phone still unknown after the bound gets its 503, which the caller checks.
  (void)test::eventually(
      [&] {
        answer = whep(base, "POST", route, token, offer);
        return answer.status != 503 || answer.body.find("does not know this phone") == std::string::npos;
      },
      10s, "the relay to know the phone", 200ms);
  return answer;
}

// The hub answers the phone's offer through its relay: 201 with the answer
// SDP and a location under the camera, the browser hears the tone, DELETE
// ends the session for its own phone only; refusals are the API's errors;
// a phone removed from the hub loses its session within 2 s.
TEST(HubLiveTest, APhoneListensThroughTheHubOnlyWhilePaired) {
  if (auto why = test::FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::TempFolder tmp;
  const auto data = tmp.path() / "data";
  test::FakeCamera camera({.codec = test::FakeCamera::Codec::aac, .user = "nanny", .password = kPassword});
  {
    Store store(data);
    ASSERT_TRUE(store.upsertCamera({kCam, "Nursery", camera.url(), "nanny"}).saved());
    ASSERT_TRUE(FileSecretStore(data).setPassword(kPassword, kCam));
  }
  std::vector<std::string> lines;
  auto started = test::startHeadlessHub(tmp, data, test::freeLoopbackPort(), lines);
  test::ChildProcess& hub = *started;
  ASSERT_FALSE(lines.empty()) << hub.errorOutput();
  const std::string base = test::hubBase(lines);
  const test::PhoneClient phone(base);
  const auto ann = test::pairPhone(hub, phone, "Ann's phone");
  const auto ben = test::pairPhone(hub, phone, "Ben's phone");
  ASSERT_TRUE(ann && ben) << hub.errorOutput();
  ASSERT_TRUE(test::eventually(
      [&] {
        return phone.send("GET", "/v1/health", "", ann->token).body.find("\"relay\":\"ready\"") != std::string::npos;
      },
      60s, "the camera to stream through the relay", 200ms));
  const std::string route = "/v1/cameras/" + kCam.string() + "/whep";

  test::BrowserStandIn browser;
  const std::string offer = browser.offer();
  const struct {
    const char* name;
    std::string path, token, body, type;
    long status;
    std::string error;
  } refusals[] = {
      {"no token", route, "", offer, "application/sdp", 401, "Pair this phone with Tolly Mac first"},
      {"unknown camera", "/v1/cameras/" + UUID::random().string() + "/whep", ann->token, offer, "application/sdp",
       404, "No such camera"},
      {"not SDP", route, ann->token, "hello", "application/sdp", 400, "The offer is not valid SDP"},
      {"JSON", route, ann->token, "{}", "application/json", 400, "Send the offer as application/sdp"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const Answer answer = whep(base, "POST", r.path, r.token, r.body, r.type);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_EQ(json::parse(answer.body, nullptr, false), (json{{"error", r.error}})) << answer.body;
  }

  const Answer opened = openWhenKnown(base, route, ann->token, offer);
  ASSERT_EQ(opened.status, 201) << opened.body;
  EXPECT_EQ(opened.contentType, "application/sdp");
  EXPECT_THAT(opened.location, ::testing::StartsWith(route + "/"));
  EXPECT_THAT(opened.body, Not(HasSubstr(kPassword)));
  EXPECT_THAT(opened.body, Not(HasSubstr("nanny")));
  ASSERT_TRUE(browser.accept(opened.body));
  EXPECT_TRUE(browser.waitForSound(kHeard, 20s));
  EXPECT_EQ(whep(base, "DELETE", opened.location, ben->token).status, 404);  // Not Ben's session.
  EXPECT_EQ(whep(base, "DELETE", opened.location, ann->token).status, 204);
  EXPECT_TRUE(browser.waitForSilence(1s, 10s));
  EXPECT_EQ(whep(base, "DELETE", opened.location, ann->token).status, 404);

  test::BrowserStandIn again;
  const Answer reopened = openWhenKnown(base, route, ann->token, again.offer());
  ASSERT_EQ(reopened.status, 201) << reopened.body;
  ASSERT_TRUE(again.accept(reopened.body));
  ASSERT_TRUE(again.waitForSound(kHeard, 20s));
  ASSERT_EQ(phone.send("DELETE", "/v1/devices/" + ann->deviceId, "", ben->token).status, 204);
  EXPECT_TRUE(again.waitForSilence(500ms, 2500ms)) << "a removed phone still hears the camera";

  hub.signal(SIGTERM);
  hub.readRest();
  EXPECT_EQ(hub.wait(), 0);
  for (const auto& line : hub.readRest(1s)) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace tolly
