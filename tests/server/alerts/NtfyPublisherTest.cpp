/*
 * Tests the ntfy alert publisher against a fake ntfy server over real loopback HTTP, with a manual
 * clock that holds every retry delay so each back-off can be checked and released one step at a
 * time. The fixture builds the publisher on first use and starts it. It uses a one-second time
 * limit, a two-second first retry, three attempts and a chosen pending limit. TearDown runs the
 * publisher's stop coroutine to completion. Tests drain the requests the server has recorded, wait
 * until the clock holds a sleeping retry, then advance the clock to let it go. The last test plugs
 * a channel that never finishes into the alert center, and shows that the channel gets the same
 * alert as the desktop sender and feeds the center's problem line.
 */
#include "server/alerts/NtfyPublisher.h"

#include "core/model/ManualClock.h"
#include "server/alerts/AlertCenter.h"
#include "server/platform/CurlHTTPTransport.h"
#include "server/storage/Store.h"
#include "support/FakeNtfyServer.h"
#include "support/RunUntil.h"
#include "support/TempFolder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace tolly {
namespace {

using test::runUntil;

const UUID kNursery = *UUID::parse("00000001-0000-4000-8000-0000000000AB");

// The title copies the camera name and the body is fixed. `at` defaults to 1000, the manual
// clock's starting time, so an alert counts as fresh unless the test moves the clock forward.
Alert alertOf(Alert::Kind kind, std::string cameraName = "Nursery", UUID camera = kNursery, double at = 1000) {
  Alert a;
  a.kind = kind;
  a.cameraID = camera;
  a.at = at;
  a.cameraName = std::move(cameraName);
  a.title = a.cameraName;
  a.body = "Baby is crying.";
  return a;
}

// One publisher against the stand-in server, under a manual clock for the
// back-off; requests still travel over real loopback HTTP.
class NtfyPublisherTest : public ::testing::Test {
protected:
  // The arguments only take effect on the first call. Later calls return the publisher already
  // built and ignore them, so a test that needs another token or pending limit must pass it on its
  // first call.
  NtfyPublisher& publisher(std::optional<std::string> token = "tk_SECRET", std::size_t pendingLimit = 16) {
    if (!publisher_) {
      auto config = NtfyConfig::fromURL(server.url("nursery-alerts"));
      config->token = std::move(token);
      CurlHTTPTransport::Options transport;
      transport.anyHTTP = true;
      NtfyPublisher::Options options;
      // In seconds. The retry delays double from firstRetry, so three attempts are spaced 2 s and
      // then 4 s apart, as RateLimitWaitsAsToldAndServerErrorsBackOffThenGiveUp steps through.
      options.timeLimit = 1;
      options.firstRetry = 2;
      options.attempts = 3;
      options.pendingLimit = pendingLimit;
      publisher_ = std::make_unique<NtfyPublisher>(
          *config, std::make_unique<CurlHTTPTransport>(transport),
          std::shared_ptr<TollyClock>(&clock, [](TollyClock*) {}), context.get_executor(), options);
      publisher_->start();
    }
    return *publisher_;
  }

  // The publisher is stopped while context and clock are still alive. Its coroutine is spawned and
  // the context is run until its completion handler fires, so no publisher work is left when the
  // members are destroyed.
  void TearDown() override {
    if (!publisher_) return;
    bool stopped = false;
    asio::co_spawn(context, publisher_->stop(), [&](std::exception_ptr) { stopped = true; });
    EXPECT_TRUE(runUntil(context, [&] { return stopped; }));
  }

  // Waits for the server to have received `count` requests in all, and
  // returns those not yet returned.
  std::vector<nlohmann::json> awaitRequests(std::size_t count) {
    // Requests accumulate across polls because server.requests() hands each one out only once. On
    // a timeout the partial list is returned, so the caller's size check shows what was missing.
    std::vector<nlohmann::json> got;
    const bool arrived = runUntil(context, [&] {
      for (auto& r : server.requests()) got.push_back(std::move(r));
      return got.size() >= count;
    });
    EXPECT_TRUE(arrived) << "got " << got.size() << " of " << count << " requests";
    return got;
  }
  // Waits until the publisher sleeps before a retry.
  void awaitBackOff() {
    // Exactly one sleeper on the manual clock means a single retry is waiting. Tests then advance
    // the clock by the expected delay to release it.
    EXPECT_TRUE(runUntil(context, [&] { return clock.pendingCount() == 1; })) << "no retry waited for";
  }
  std::size_t underWay() {
    std::optional<std::size_t> count;
    // underWay is a coroutine on the publisher's context, so it is spawned and the context is run
    // until it delivers the count. The result is 0 if it never completes.
    asio::co_spawn(context, publisher().underWay(), [&](std::exception_ptr, std::size_t n) { count = n; });
    EXPECT_TRUE(runUntil(context, [&] { return count.has_value(); }));
    return count.value_or(0);
  }
  void awaitProblem(bool present) {
    // The failure message prints the problem that is current at that moment, or "no problem".
    EXPECT_TRUE(runUntil(context, [&] { return publisher().problem().has_value() == present; }))
        << publisher().problem().value_or("no problem");
  }

  test::FakeNtfyServer server;
  asio::io_context context;
  ManualClock clock{1000.0};
  // Declared last so it is destroyed first, before the clock, context and server it refers to.
  std::unique_ptr<NtfyPublisher> publisher_;
};

// Five alerts of four kinds. Two of them are cries from the same camera ID that differ only in
// name, and the first name has '#', '/' and a non-ASCII letter to show it travels through JSON
// untouched.
TEST_F(NtfyPublisherTest, EachAlertIsPublishedAndRemindersReplaceTheirCry) {
  publisher().publish(alertOf(Alert::Kind::cry, "Kinderzimmer #1 / ünten"));
  publisher().publish(alertOf(Alert::Kind::stillCrying));
  publisher().publish(alertOf(Alert::Kind::cameraDown));
  publisher().publish(alertOf(Alert::Kind::classifierStalled));
  publisher().publish(alertOf(Alert::Kind::cry));
  const auto requests = awaitRequests(5);
  ASSERT_EQ(requests.size(), 5u);

  for (const auto& r : requests) {
    EXPECT_EQ(r["path"], "/");
    EXPECT_EQ(r["headers"]["Authorization"], "Bearer tk_SECRET");
    EXPECT_EQ(r["body"]["topic"], "nursery-alerts");
    EXPECT_EQ(r["body"]["cameraId"], kNursery.string());
  }
  // Each alert goes out on its own, so they may arrive in any order.
  std::map<std::string, nlohmann::json> byKind;
  // The key joins kind and camera name so the two cry alerts land in separate entries. Five
  // distinct keys prove all five arrived.
  for (const auto& r : requests) byKind[r["body"]["kind"].get<std::string>() + "/" + r["body"]["camera"].get<std::string>()] = r["body"];
  ASSERT_EQ(byKind.size(), 5u);
  const auto& cry = byKind["cry/Kinderzimmer #1 / ünten"];
  EXPECT_EQ(cry["title"], "Kinderzimmer #1 / ünten");
  EXPECT_EQ(cry["camera"], "Kinderzimmer #1 / ünten");
  EXPECT_EQ(cry["message"], "Baby is crying.");
  EXPECT_EQ(cry["tags"], nlohmann::json::array({"baby", "cry"}));

  const std::map<std::string, int> wantPriority{{"cry/Kinderzimmer #1 / ünten", 5},
                                                {"stillCrying/Nursery", 4},
                                                {"cameraDown/Nursery", 4},
                                                {"classifierStalled/Nursery", 5},
                                                {"cry/Nursery", 5}};
  for (const auto& [what, priority] : wantPriority) EXPECT_EQ(byKind[what]["priority"], priority) << what;
  // The reminder updates the cry's notification; everything else is new.
  EXPECT_EQ(byKind["stillCrying/Nursery"]["sequence_id"], cry["sequence_id"]);
  std::set<std::string> others;
  for (const auto& [what, body] : byKind) {
    if (what != "stillCrying/Nursery") others.insert(body["sequence_id"].get<std::string>());
  }
  EXPECT_EQ(others.size(), 4u);
  EXPECT_FALSE(publisher().problem());
  EXPECT_EQ(publisher().statusText(), "ntfy: on (nursery-alerts)");
}

TEST_F(NtfyPublisherTest, WithoutATokenNoAuthorizationIsSent) {
  // With no token the header is left out entirely rather than sent empty.
  publisher(std::nullopt).publish(alertOf(Alert::Kind::cry));
  const auto requests = awaitRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0]["headers"].contains("Authorization"));
}

// A 401 becomes a problem that names the status and the token but never contains the token's text.
// No retry is scheduled. The next successful publish clears the problem, and the server has seen
// both requests.
TEST_F(NtfyPublisherTest, ARefusedTokenIsAProblemNotRetriedAndNeverQuoted) {
  server.answerNext("401");
  publisher().publish(alertOf(Alert::Kind::cry));
  awaitProblem(true);
  const std::string problem = *publisher().problem();
  EXPECT_NE(problem.find("HTTP 401"), std::string::npos) << problem;
  EXPECT_NE(problem.find("token"), std::string::npos) << problem;
  EXPECT_EQ(problem.find("SECRET"), std::string::npos) << problem;
  EXPECT_EQ(clock.pendingCount(), 0);  // No retry.

  publisher().publish(alertOf(Alert::Kind::cameraDown));
  awaitProblem(false);
  EXPECT_EQ(awaitRequests(2).size(), 2u);
}

TEST_F(NtfyPublisherTest, RateLimitWaitsAsToldAndServerErrorsBackOffThenGiveUp) {
  // The 30 is the wait the publisher must honor: after 29 s the retry still sleeps, and at 30 s it
  // is sent.
  server.answerNext("429 30");
  publisher().publish(alertOf(Alert::Kind::cry));
  awaitBackOff();
  EXPECT_NE(publisher().problem().value_or("").find("HTTP 429"), std::string::npos);
  EXPECT_EQ(awaitRequests(1).size(), 1u);
  clock.advance(29);
  EXPECT_EQ(clock.pendingCount(), 1);  // Not yet.
  clock.advance(1);
  EXPECT_EQ(awaitRequests(1).size(), 1u);  // Retried, and answered 200.
  awaitProblem(false);

  // Three tries in all, two seconds apart, then four: the alert is dropped
  // and the last problem stays until a publish works.
  for (int i = 0; i < 3; ++i) server.answerNext("500");
  publisher().publish(alertOf(Alert::Kind::cameraDown));
  awaitBackOff();
  clock.advance(1.9);
  EXPECT_EQ(clock.pendingCount(), 1);
  clock.advance(0.1);
  // Two requests: the first attempt and the retry released after 2 s. The first attempt was not
  // drained by awaitBackOff.
  awaitRequests(2);
  awaitBackOff();
  clock.advance(4);
  awaitRequests(1);
  // After the third failure nothing more is sent and no sleeper is left, so the alert was dropped.
  EXPECT_TRUE(runUntil(context, [&] { return server.requests().empty() && clock.pendingCount() == 0; }));
  EXPECT_NE(publisher().problem().value_or("").find("HTTP 500"), std::string::npos);

  publisher().publish(alertOf(Alert::Kind::cry));
  awaitProblem(false);
}

TEST_F(NtfyPublisherTest, AHangingServerTimesOutIntoAProblemAndARetry) {
  // The request never gets an answer. Once the one-second time limit passes, the publisher records
  // a generic failure problem and schedules the usual 2 s retry.
  server.answerNext("hang");
  publisher().publish(alertOf(Alert::Kind::cry));
  awaitBackOff();  // After the one-second time limit.
  EXPECT_NE(publisher().problem().value_or("").find("ntfy publish failed"), std::string::npos);
  clock.advance(2);
  // The hung request and its retry.
  EXPECT_EQ(awaitRequests(2).size(), 2u);
  awaitProblem(false);
}

// One camera's failing alert never holds up another's: a server that errs,
// hangs or asks for a day's pause on one request still gets the next alert
// at once, and the first is retried within a minute at most.
TEST_F(NtfyPublisherTest, EachAlertStandsAlone) {
  const UUID hall = *UUID::parse("00000002-0000-4000-8000-0000000000AB");
  // The 86400 case asks for a day's wait, yet the retry goes out after 60 s. This shows the
  // server's delay is capped at a minute. Each round ends with nothing under way, so the rounds do
  // not interfere with each other.
  for (const std::string how : {"500", "hang", "429 86400"}) {
    SCOPED_TRACE(how);
    server.answerNext(how);
    publisher().publish(alertOf(Alert::Kind::cry));
    ASSERT_EQ(awaitRequests(1).size(), 1u);
    // answerNext affects only one request, so this second camera's alert gets a normal answer
    // while the first sleeps.
    publisher().publish(alertOf(Alert::Kind::cameraDown, "Hall", hall));
    const auto next = awaitRequests(1);
    ASSERT_EQ(next.size(), 1u) << "the second alert waited for the first";
    EXPECT_EQ(next[0]["body"]["cameraId"], hall.string());
    awaitBackOff();  // The first one's retry.
    clock.advance(60);
    const auto retry = awaitRequests(1);
    ASSERT_EQ(retry.size(), 1u) << "a retry waited more than a minute";
    EXPECT_EQ(retry[0]["body"]["cameraId"], kNursery.string());
    awaitProblem(false);
    EXPECT_TRUE(runUntil(context, [&] { return underWay() == 0; }));
  }
}

// While the server cannot take alerts, only the newest few keep trying.
TEST_F(NtfyPublisherTest, OnlyTheNewestAlertsWaitForTheServer) {
  std::vector<UUID> cameras;
  for (int i = 0; i < 5; ++i) {
    // Five failing answers for five first attempts. The cameras' IDs differ only in their first
    // group.
    server.answerNext("500");
    cameras.push_back(*UUID::parse("0000000" + std::to_string(i) + "-0000-4000-8000-0000000000AB"));
  }
  // The pending limit of 3 is set on the first call. After all five first attempts fail, only
  // three alerts may sleep for a retry.
  for (int i = 0; i < 5; ++i) publisher("tk_SECRET", 3).publish(alertOf(Alert::Kind::cameraDown, "C", cameras[i]));
  ASSERT_TRUE(runUntil(context, [&] { return underWay() == 3 && clock.pendingCount() == 3; }))
      << underWay() << " under way";
  // Drops the five first attempts so the next wait counts only retries.
  server.requests();
  clock.advance(2);
  const auto retries = awaitRequests(3);
  std::set<std::string> retried;
  for (const auto& r : retries) retried.insert(r["body"]["cameraId"].get<std::string>());
  // The three retried alerts are the last three published, so the two oldest were the ones
  // dropped.
  EXPECT_EQ(retried, (std::set<std::string>{cameras[2].string(), cameras[3].string(), cameras[4].string()}));
}

// A cry that could not go out for minutes says when it was and no longer
// sounds like a child crying now; an old reminder is not sent at all.
TEST_F(NtfyPublisherTest, LateAlertsSayHowOldTheyAre) {
  // The clock goes from 1000 to 1720, so alerts stamped 1000 are 720 s, or 12 minutes, old.
  clock.advance(12 * 60);  // Alerts made at 1000 are now 12 minutes old.
  publisher().publish(alertOf(Alert::Kind::stillCrying));
  publisher().publish(alertOf(Alert::Kind::cry));
  publisher().publish(alertOf(Alert::Kind::cry, "Nursery", kNursery, clock.now()));
  auto requests = awaitRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(runUntil(context, [&] { return underWay() == 0; }));
  // Only the old cry and the fresh cry went out. The 12-minute-old reminder was dropped, not sent
  // late.
  EXPECT_TRUE(server.requests().empty()) << "the old reminder went out";
  // Sorting by descending priority puts the fresh cry (5) first and the late one (3) second,
  // whatever order they arrived in.
  std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) {
    return a["body"]["priority"] > b["body"]["priority"];
  });
  const auto& late = requests[1]["body"];
  EXPECT_EQ(late["message"], "Sent late, from 12 minutes ago: Baby is crying.");
  EXPECT_EQ(late["priority"], 3);
  EXPECT_EQ(late["tags"], nlohmann::json::array({"baby", "cry", "late"}));
  EXPECT_EQ(requests[0]["body"]["message"], "Baby is crying.");
  EXPECT_EQ(requests[0]["body"]["priority"], 5);
}

// A channel that never finishes anything: the center must not wait for it.
class StuckChannel final : public AlertChannel {
public:
  // Records the alert and never reports it done. problem() always returns the same text, so the
  // center's problem line can only come from here.
  void publish(const Alert& alert) override { taken.push_back(alert); }
  std::optional<std::string> problem() const override { return "ntfy publish failed: stuck"; }
  std::string statusText() const override { return "stuck"; }
  std::vector<Alert> taken;
};

class RecordingSender final : public PushSender {
public:
  // The sender is reported as not configured. send records the alert and completes at once with no
  // outcomes.
  bool isConfigured() const override { return false; }
  std::string statusText() const override { return "desktop"; }
  asio::awaitable<PushOutcomes> send(Alert alert, std::vector<PushTarget>) override {
    sent.push_back(alert);
    co_return PushOutcomes{};
  }
  std::vector<Alert> sent;
};

TEST(NtfyChannelInAlertCenterTest, ChannelsGetEveryAlertBesideTheDesktopAndFeedTheProblemLine) {
  asio::io_context context;
  ManualClock clock{1000.0};
  test::TempFolder folder;
  Store store{folder.path()};
  RecordingSender desktop;
  StuckChannel channel;
  // The clock is shared through a no-op deleter because it lives on this test's stack.
  AlertCenter center(AlertCenter::Setup{store, desktop, desktop,
                                        std::shared_ptr<TollyClock>(&clock, [](TollyClock*) {}),
                                        {}, context.get_executor(), context.get_executor(), {}, {},
                                        {&channel}});
  bool done = false;
  asio::co_spawn(context,
                 [&]() -> asio::awaitable<void> {
                   std::vector<CameraConfig> cameras{CameraConfig{kNursery, "Nursery", "rtsp://10.0.0.1/live"}};
                   auto sync = center.syncCameras(std::move(cameras));
                   co_await std::move(sync);
                   // A cry episode starting one second after the clock's start, on the camera just
                   // synced. The coroutine must finish even though the stuck channel never
                   // completes.
                   auto handle = center.handleNow(CryEpisodeChanged::started(kNursery, 1001, EpisodeCause::cry));
                   co_await std::move(handle);
                 },
                 [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(runUntil(context, [&] { return done; }));
  ASSERT_EQ(channel.taken.size(), 1u);
  ASSERT_EQ(desktop.sent.size(), 1u);
  // The channel gets the very same alert the desktop sender got.
  EXPECT_EQ(channel.taken[0], desktop.sent[0]);
  EXPECT_EQ(center.lastDeliveryProblem(), "ntfy publish failed: stuck");
}

}  // namespace
}  // namespace tolly
