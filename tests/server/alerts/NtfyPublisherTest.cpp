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

#include <set>
#include <string>

namespace tolly {
namespace {

using test::runUntil;

const UUID kNursery = *UUID::parse("00000001-0000-4000-8000-0000000000AB");

Alert alertOf(Alert::Kind kind, std::string cameraName = "Nursery") {
  Alert a;
  a.kind = kind;
  a.cameraID = kNursery;
  a.cameraName = std::move(cameraName);
  a.title = a.cameraName;
  a.body = "Baby is crying.";
  return a;
}

// One publisher against the stand-in server, under a manual clock for the
// back-off; requests still travel over real loopback HTTP.
class NtfyPublisherTest : public ::testing::Test {
protected:
  NtfyPublisher& publisher(std::optional<std::string> token = "tk_SECRET") {
    if (!publisher_) {
      auto config = NtfyConfig::fromURL(server.url("nursery-alerts"));
      config->token = std::move(token);
      CurlHTTPTransport::Options transport;
      transport.anyHTTP = true;
      NtfyPublisher::Options options;
      options.timeLimit = 1;
      options.firstRetry = 2;
      options.attempts = 3;
      publisher_ = std::make_unique<NtfyPublisher>(
          *config, std::make_unique<CurlHTTPTransport>(transport),
          std::shared_ptr<TollyClock>(&clock, [](TollyClock*) {}), context.get_executor(), options);
      publisher_->start();
    }
    return *publisher_;
  }

  void TearDown() override {
    if (!publisher_) return;
    bool stopped = false;
    asio::co_spawn(context, publisher_->stop(), [&](std::exception_ptr) { stopped = true; });
    EXPECT_TRUE(runUntil(context, [&] { return stopped; }));
  }

  // Waits for the server to have received `count` requests in all, and
  // returns those not yet returned.
  std::vector<nlohmann::json> awaitRequests(std::size_t count) {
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
    EXPECT_TRUE(runUntil(context, [&] { return clock.pendingCount() == 1; })) << "no retry waited for";
  }
  void awaitProblem(bool present) {
    EXPECT_TRUE(runUntil(context, [&] { return publisher().problem().has_value() == present; }))
        << publisher().problem().value_or("no problem");
  }

  test::FakeNtfyServer server;
  asio::io_context context;
  ManualClock clock{1000.0};
  std::unique_ptr<NtfyPublisher> publisher_;
};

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
  const auto& cry = requests[0]["body"];
  EXPECT_EQ(cry["title"], "Kinderzimmer #1 / ünten");
  EXPECT_EQ(cry["camera"], "Kinderzimmer #1 / ünten");
  EXPECT_EQ(cry["message"], "Baby is crying.");
  EXPECT_EQ(cry["tags"], nlohmann::json::array({"baby", "cry"}));

  const int wantPriority[] = {5, 4, 4, 5, 5};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["body"]["priority"], wantPriority[i]) << "request " << i;
  }
  // The reminder updates the cry's notification; everything else is new.
  EXPECT_EQ(requests[1]["body"]["sequence_id"], cry["sequence_id"]);
  std::set<std::string> others;
  for (std::size_t i : {0u, 2u, 3u, 4u}) others.insert(requests[i]["body"]["sequence_id"].get<std::string>());
  EXPECT_EQ(others.size(), 4u);
  EXPECT_FALSE(publisher().problem());
  EXPECT_EQ(publisher().statusText(), "ntfy: on (nursery-alerts)");
}

TEST_F(NtfyPublisherTest, WithoutATokenNoAuthorizationIsSent) {
  publisher(std::nullopt).publish(alertOf(Alert::Kind::cry));
  const auto requests = awaitRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0]["headers"].contains("Authorization"));
}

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
  awaitRequests(2);
  awaitBackOff();
  clock.advance(4);
  awaitRequests(1);
  EXPECT_TRUE(runUntil(context, [&] { return server.requests().empty() && clock.pendingCount() == 0; }));
  EXPECT_NE(publisher().problem().value_or("").find("HTTP 500"), std::string::npos);

  publisher().publish(alertOf(Alert::Kind::cry));
  awaitProblem(false);
}

TEST_F(NtfyPublisherTest, AHangingServerTimesOutIntoAProblemAndARetry) {
  server.answerNext("hang");
  publisher().publish(alertOf(Alert::Kind::cry));
  awaitBackOff();  // After the one-second time limit.
  EXPECT_NE(publisher().problem().value_or("").find("ntfy publish failed"), std::string::npos);
  clock.advance(2);
  EXPECT_EQ(awaitRequests(2).size(), 2u);
  awaitProblem(false);
}

// A channel that never finishes anything: the center must not wait for it.
class StuckChannel final : public AlertChannel {
public:
  void publish(const Alert& alert) override { taken.push_back(alert); }
  std::optional<std::string> problem() const override { return "ntfy publish failed: stuck"; }
  std::string statusText() const override { return "stuck"; }
  std::vector<Alert> taken;
};

class RecordingSender final : public PushSender {
public:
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
                   auto handle = center.handleNow(WatcherEvent::ofCryEpisodeStarted(kNursery, 1001, EpisodeCause::cry));
                   co_await std::move(handle);
                 },
                 [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(runUntil(context, [&] { return done; }));
  ASSERT_EQ(channel.taken.size(), 1u);
  ASSERT_EQ(desktop.sent.size(), 1u);
  EXPECT_EQ(channel.taken[0], desktop.sent[0]);
  EXPECT_EQ(center.lastDeliveryProblem(), "ntfy publish failed: stuck");
}

}  // namespace
}  // namespace tolly
