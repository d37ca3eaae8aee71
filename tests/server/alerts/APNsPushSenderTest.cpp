#include "server/alerts/APNsPushSender.h"

#include "core/model/ManualClock.h"
#include "server/alerts/AlertCenter.h"
#include "server/platform/CurlHTTPTransport.h"
#include "server/storage/Store.h"
#include "support/FakePushService.h"
#include "support/RunUntil.h"
#include "support/TempFolder.h"
#include "support/TestKeys.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace tolly {
namespace {

using namespace std::chrono_literals;

// Camera id that the sender puts in the payload's cameraId and thread-id and sends as the
// apns-collapse-id header.
const UUID kNursery = *UUID::parse("00000001-0000-4000-8000-0000000000AB");
// Fixed wall time given to the sender and to AlertCenter, so their clocks never move during a
// test.
const WallTime kWallStart = WallTime(1'800'000'000s);

// Builds a phone id whose last group ends in 10+n, so phone(0) ends in "10". n must stay within
// 0..89 so the group keeps twelve digits and parses.
UUID phone(int n) { return *UUID::parse("00000000-0000-4000-8000-0000000000" + std::to_string(10 + n)); }

// The alert sent in every fixture test. Its title is the camera name, as the desktop alerts show
// it.
Alert cryAlert() {
  Alert a;
  a.kind = Alert::Kind::cry;
  a.cameraID = kNursery;
  a.cameraName = "Nursery";
  a.title = "Nursery";
  a.body = "Baby is crying.";
  return a;
}

// A 400 or 410 with a token reason, and any 410 even without a body, means the token is dead. Any
// other string reason becomes the failure text. Without one, the text is "HTTP <status>", so
// {"reason":7} gives "HTTP 400".
TEST(APNsPushSenderTest, EachAnswerMeansAnOutcome) {
  const struct {
    int status;
    std::string body;
    PushOutcome want;
  } kCases[] = {
      {200, "", PushOutcome::delivered()},
      {400, R"({"reason":"BadDeviceToken"})", PushOutcome::invalidToken()},
      {400, R"({"reason":"DeviceTokenNotForTopic"})", PushOutcome::invalidToken()},
      {410, R"({"reason":"Unregistered"})", PushOutcome::invalidToken()},
      {410, "", PushOutcome::invalidToken()},
      {403, R"({"reason":"MissingProviderToken"})", PushOutcome::failed("MissingProviderToken")},
      {429, R"({"reason":"TooManyRequests"})", PushOutcome::failed("TooManyRequests")},
      {500, "", PushOutcome::failed("HTTP 500")},
      {503, "<html>", PushOutcome::failed("HTTP 503")},
      {400, R"({"reason":7})", PushOutcome::failed("HTTP 400")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(APNsPushSender::outcome(c.status, c.body), c.want);
  }
}

// Both bounds are inclusive and either letter case is accepted. A single non-hex character, as in
// 63 'a' plus 'g', rejects the token, and so does an empty one.
TEST(APNsPushSenderTest, PlausibleTokensAre16To200HexDigits) {
  EXPECT_FALSE(APNsPushSender::isPlausibleToken(std::string(15, 'a')));
  EXPECT_TRUE(APNsPushSender::isPlausibleToken(std::string(16, 'a')));
  EXPECT_TRUE(APNsPushSender::isPlausibleToken("0123456789abcdefABCDEF"));
  EXPECT_TRUE(APNsPushSender::isPlausibleToken(std::string(200, 'F')));
  EXPECT_FALSE(APNsPushSender::isPlausibleToken(std::string(201, 'F')));
  EXPECT_FALSE(APNsPushSender::isPlausibleToken(std::string(63, 'a') + "g"));
  EXPECT_FALSE(APNsPushSender::isPlausibleToken(""));
}

// Keys are in sorted order at every level, embedded quotes are escaped, and the alert kind is
// written by its name.
TEST(APNsPushSenderTest, PayloadIsStableSortedJSON) {
  Alert a = cryAlert();
  a.kind = Alert::Kind::stillCrying;
  a.body = "Still \"crying\".";
  EXPECT_EQ(APNsPushSender::payload(a),
            R"({"aps":{"alert":{"body":"Still \"crying\".","title":"Nursery"},)"
            R"("interruption-level":"time-sensitive","sound":"default",)"
            R"("thread-id":"00000001-0000-4000-8000-0000000000AB"},)"
            R"("cameraId":"00000001-0000-4000-8000-0000000000AB","kind":"stillCrying"})");
}

// The real curl transport against the stand-in service over TLS and HTTP/2.
class PushServiceTest : public ::testing::Test {
protected:
  // The service checks requests against the public half of the shared key, with the same key and
  // team ids that makeSender puts in APNsConfig.
  void SetUp() override {
    if (auto reason = test::FakePushService::unavailableReason()) GTEST_SKIP() << *reason;
    service = std::make_unique<test::FakePushService>(key().publicPEM, "KEY1", "TEAM1");
  }

  // The key pair is made once and shared by every test, so each service and sender agree on it.
  static const test::TestKeyPair& key() {
    static const test::TestKeyPair pair = test::makeTestKey();
    return pair;
  }

  std::unique_ptr<APNsPushSender> makeSender(std::optional<std::string> topic = std::nullopt,
                                             std::vector<std::string> connectTo = {}) {
    APNsPushSender::Options options;
    options.timeLimit = 2;
    options.now = [this] { return wall; };
    return std::make_unique<APNsPushSender>(
        APNsConfig{"unused", "KEY1", "TEAM1", std::move(topic)}, key().privatePEM,
        std::make_unique<CurlHTTPTransport>(CurlHTTPTransport::Options{
            service->caFile(), connectTo.empty() ? service->connectTo() : connectTo}),
        options);
  }

  // The completion handler sets result even when the body throws, so the wait ends either way and
  // the stored error is rethrown afterwards.
  template <typename T>
  T finish(asio::awaitable<T> body) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(context, std::move(body), [&](std::exception_ptr e, T value) {
      error = e;
      result = std::move(value);
    });
    if (!test::runUntil(context, [&] { return result.has_value(); }, 30s)) {
      throw std::runtime_error("the send did not finish in 30 s");
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  // Headers arrive as [name, value] pairs. The first pair with that name wins, and an absent
  // header reads as "".
  static std::string header(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request.at("headers")) {
      if (h.at(0) == name) return h.at(1);
    }
    return "";
  }

  // This loop runs only inside finish or runUntil, so nothing in a send moves between those calls.
  asio::io_context context;
  WallTime wall = kWallStart;
  std::unique_ptr<test::FakePushService> service;
};

TEST_F(PushServiceTest, EveryPhoneIsSentAtOnceAndItsAnswerBecomesItsOutcome) {
  const struct {
    std::string token;
    // A null answer marks a token the sender rejects as implausible. Such a phone gets
    // invalidToken without a request ever being made.
    const char* answer;  // How the service answers it; null: never asked.
    bool sandbox;
    PushOutcome want;
  } kPhones[] = {
      {std::string(64, 'a'), "200", false, PushOutcome::delivered()},
      {std::string(64, 'b'), "400 BadDeviceToken", true, PushOutcome::invalidToken()},
      {std::string(64, 'c'), "410 Unregistered", false, PushOutcome::invalidToken()},
      {std::string(64, 'd'), "429 TooManyRequests", false, PushOutcome::failed("TooManyRequests")},
      {std::string(64, 'e'), "500", true, PushOutcome::failed("HTTP 500")},
      {std::string(64, 'f'), "hang", false, PushOutcome::failed("Timeout was reached")},
      {std::string(15, 'a'), nullptr, false, PushOutcome::invalidToken()},
      {std::string(63, 'a') + "g", nullptr, false, PushOutcome::invalidToken()},
  };
  // Ids are given in table order, so the outcome checks below can rebuild each one with phone(n).
  std::vector<PushTarget> targets;
  int n = 0;
  for (const auto& p : kPhones) {
    if (p.answer) service->answer(p.token, p.answer);
    targets.push_back({phone(n++), p.token, p.sandbox});
  }
  auto sender = makeSender();
  const PushOutcomes outcomes = finish(sender->send(cryAlert(), targets));

  ASSERT_EQ(outcomes.size(), std::size(kPhones));
  n = 0;
  for (const auto& p : kPhones) {
    SCOPED_TRACE(p.answer ? p.answer : p.token.c_str());
    EXPECT_EQ(outcomes.at(phone(n++)), p.want);
  }

  const auto requests = service->requests();
  // Eight phones minus the two implausible tokens leaves six requests.
  ASSERT_EQ(requests.size(), 6u);  // None for the implausible tokens.
  std::set<std::string> bearers;
  for (const auto& r : requests) {
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(r.at("problems").empty());
    const std::string token = r.at("token");
    bool sandbox = false;
    for (const auto& p : kPhones) {
      if (p.token == token) sandbox = p.sandbox;
    }
    EXPECT_EQ(r.at("path"), "/3/device/" + token);
    // Each target's sandbox flag picks which push host the request is addressed to.
    EXPECT_EQ(r.at("authority"), sandbox ? "api.sandbox.push.apple.com" : "api.push.apple.com");
    std::vector<std::string> names;
    for (const auto& h : r.at("headers")) {
      // Only apns- headers are collected, in the order they were sent, so that order is checked as
      // well.
      if (std::string(h.at(0)).rfind("apns-", 0) == 0) names.push_back(h.at(0));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"apns-topic", "apns-push-type", "apns-priority",
                                               "apns-collapse-id"}));
    // With no topic passed to makeSender, the sender's own default topic is sent.
    EXPECT_EQ(header(r, "apns-topic"), "com.quarnel.tolly");
    EXPECT_EQ(header(r, "apns-collapse-id"), kNursery.string());
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.at("body"), APNsPushSender::payload(cryAlert()));
    EXPECT_EQ(r.at("signatureBytes"), 64);
    bearers.insert(header(r, "authorization"));
  }
  EXPECT_EQ(bearers.size(), 1u);  // One token, signed once, for every phone.
}

TEST_F(PushServiceTest, ARefusedProviderTokenIsReplacedAndThePushTriedExactlyOnceMore) {
  const std::string expired(64, '1');
  const std::string refused(64, '2');
  // "expired-once" refuses the first provider token and accepts the retry. The refused token is
  // refused every time, so its two requests show that only one retry is made.
  service->answer(expired, "expired-once");
  service->answer(refused, "403 InvalidProviderToken");
  auto sender = makeSender("org.example.tolly");
  const PushOutcomes outcomes =
      finish(sender->send(cryAlert(), {{phone(1), expired, false}, {phone(2), refused, false}}));
  EXPECT_EQ(outcomes.at(phone(1)), PushOutcome::delivered());
  EXPECT_EQ(outcomes.at(phone(2)), PushOutcome::failed("InvalidProviderToken"));

  // Groups the authorization headers by device token, in the order they were sent.
  std::map<std::string, std::vector<std::string>> bearersByToken;
  for (const auto& r : service->requests()) {
    EXPECT_TRUE(r.at("problems").empty()) << r.dump();
    EXPECT_EQ(header(r, "apns-topic"), "org.example.tolly");
    bearersByToken[r.at("token")].push_back(header(r, "authorization"));
  }
  for (const auto& token : {expired, refused}) {
    const auto& bearers = bearersByToken[token];
    ASSERT_EQ(bearers.size(), 2u);
    EXPECT_NE(bearers[0], bearers[1]);  // The retry carries a newly signed token.
  }

  // The next alert reuses the token the retries signed: no signing per push.
  finish(sender->send(cryAlert(), {{phone(1), expired, false}}));
  // requests() returns only the requests made since the previous call, so this is the single new
  // push.
  const auto later = service->requests();
  ASSERT_EQ(later.size(), 1u);
  // The two refusals may each have led to a new signature. The next push must carry one of those,
  // not a third.
  const auto& retried = bearersByToken[expired][1];
  const auto& other = bearersByToken[refused][1];
  EXPECT_TRUE(header(later[0], "authorization") == retried ||
              header(later[0], "authorization") == other);
}

// A push service nobody answers at: every phone fails, and the alert is
// shown on this computer instead.
TEST_F(PushServiceTest, WhenTheServiceIsDownTheAlertShowsOnTheDesktop) {
  // Binding port 0 picks a free port, and the acceptor closes at the end of the block, so nothing
  // listens there afterwards.
  std::uint16_t closedPort = 0;
  {
    asio::ip::tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = probe.local_endpoint().port();
  }
  // This follows curl's connect-to form, host:port:target-host:target-port. Both push hosts are
  // sent to the closed port.
  const std::string to = ":443:127.0.0.1:" + std::to_string(closedPort);
  auto sender = makeSender(std::nullopt, {"api.push.apple.com" + to, "api.sandbox.push.apple.com" + to});

  // Unconfigured fallback that only records the alerts handed to it, as the desktop path would
  // show them.
  struct Desktop final : PushSender {
    bool isConfigured() const override { return false; }
    std::string statusText() const override { return "desktop"; }
    asio::awaitable<PushOutcomes> send(Alert alert, std::vector<PushTarget>) override {
      shown.push_back(alert);
      co_return PushOutcomes{};
    }
    std::vector<Alert> shown;
  } desktop;

  test::TempFolder folder;
  Store store(folder.path());
  DeviceRecord device;
  device.id = phone(1);
  device.name = "Phone";
  device.tokenHash = std::string(64, 'a');
  device.apnsToken = std::string(64, 'a');
  ASSERT_TRUE(store.addDevice(device).saved());
  // The monotonic clock starts at 1000, the same time the cry episode below is stamped with.
  auto clock = std::make_shared<ManualClock>(1000.0);
  AlertCenter center(AlertCenter::Setup{store, *sender, desktop, clock, [] { return kWallStart; },
                                        context.get_executor(), context.get_executor()});
  bool done = false;
  // Cameras are synced before the cry, so the center knows the camera the episode names.
  asio::co_spawn(context,
                 [&]() -> asio::awaitable<void> {
                   auto sync = center.syncCameras({CameraConfig{kNursery, "Nursery", "rtsp://x/"}});
                   co_await std::move(sync);
                   auto handling = center.handleNow(
                       CryEpisodeChanged::started(kNursery, 1000, EpisodeCause::cry));
                   co_await std::move(handling);
                 },
                 [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(test::runUntil(context, [&] { return done; }, 30s));
  ASSERT_EQ(desktop.shown.size(), 1u);
  EXPECT_EQ(desktop.shown[0].kind, Alert::Kind::cry);
  // curl's text for the refused connection becomes the center's delivery problem.
  EXPECT_EQ(center.lastDeliveryProblem(), "Couldn't connect to server");
  EXPECT_EQ(store.devices().at(0).apnsToken, std::string(64, 'a'));  // A failure keeps the token.
  // The cry is still recorded once as an event, even though no push was delivered.
  EXPECT_EQ(store.events().size(), 1u);
}

}  // namespace
}  // namespace tolly
