/*
 * Tests LocalNotificationSender, the sender used when push is not configured, with fake
 * DesktopNotifier objects in place of the real desktop. StubDesktop reports a fixed problem and
 * counts the notifications shown; HangingDesktop sleeps on the test clock before recording a
 * failure. The tests check that the status text joins the push reason with the desktop's problem,
 * that send returns before the notification finishes, that a later failure surfaces through
 * deliveryProblem, and that one alert shows one notification whatever the targets.
 */
#include "server/alerts/LocalNotificationSender.h"

#include "support/AsyncTestContext.h"

#include <gtest/gtest.h>

#include <string>

namespace tolly {
namespace {

class StubDesktop final : public DesktopNotifier {
public:
  // problem_ is what problem() reports; nullopt means the desktop can show alerts.
  explicit StubDesktop(std::optional<std::string> problem) : problem_(std::move(problem)) {}
  std::optional<std::string> problem() const override { return problem_; }
  asio::awaitable<void> show(Alert) override {
    shown += 1;
    co_return;
  }
  int shown = 0;

private:
  std::optional<std::string> problem_;
};

TEST(LocalNotificationSenderTest, TheStatusSaysWhenAlertsHaveNowhereToShow) {
  struct Case {
    std::string reason;
    std::optional<std::string> problem;
    std::string status;
  };
  // With a problem, the reason is followed by ". Alerts have nowhere to show: " and the problem;
  // without one, kNotConfigured gets the "on this computer only" sentence and any other reason
  // stands alone.
  const Case cases[] = {
      {LocalNotificationSender::kNotConfigured, std::nullopt,
       "Push not configured. Alerts show on this computer only."},
      {LocalNotificationSender::kNotConfigured, "no desktop session (no session bus)",
       "Push not configured. Alerts have nowhere to show: no desktop session (no session bus)."},
      {"Push not configured: APNs key is not a valid .p8 (P-256) key", std::nullopt,
       "Push not configured: APNs key is not a valid .p8 (P-256) key"},
      {"Push not configured: APNs key is not a valid .p8 (P-256) key", "notify-send is missing",
       "Push not configured: APNs key is not a valid .p8 (P-256) key. Alerts have nowhere to show: "
       "notify-send is missing."},
  };
  for (const auto& c : cases) {
    LocalNotificationSender sender(c.reason, std::make_shared<StubDesktop>(c.problem));
    EXPECT_EQ(sender.statusText(), c.status);
    EXPECT_FALSE(sender.isConfigured());
  }
}

// A notification service that hangs (a stuck session bus) for as long as
// notify-send's time limit: the alert's delivery does not wait for it.
class HangingDesktop final : public DesktopNotifier {
public:
  explicit HangingDesktop(TollyClock& clock) : clock_(clock) {}
  std::optional<std::string> problem() const override { return std::nullopt; }
  asio::awaitable<void> show(Alert) override {
    started += 1;
    // The failure is recorded only once the test clock has moved 10 s on.
    co_await clock_.sleep(10);
    failure = "notify-send did not finish within 10 s";
  }
  std::optional<std::string> lastFailure() const override { return failure; }
  int started = 0;
  std::optional<std::string> failure;

private:
  TollyClock& clock_;
};

TEST(LocalNotificationSenderTest, TheNotificationIsLaunchedNotAwaitedAndItsFailureKept) {
  test::AsyncTestContext t;
  auto desktop = std::make_shared<HangingDesktop>(t.clock);
  LocalNotificationSender sender(LocalNotificationSender::kNotConfigured, desktop);
  // Both sends return empty outcome lists while their notifications are still sleeping.
  EXPECT_TRUE(t.run(sender.send(Alert{}, {})).empty()) << "returned at once";
  EXPECT_TRUE(t.run(sender.send(Alert{}, {})).empty());
  EXPECT_EQ(desktop->started, 2);
  // Nothing has failed yet, because the clock has not moved.
  EXPECT_EQ(sender.deliveryProblem(), std::nullopt);
  t.advance(10);
  // After the advance, both hanging notifications finish and the recorded failure is reported with
  // the sender's own prefix.
  EXPECT_EQ(sender.deliveryProblem(), "the desktop notification was not shown: notify-send did not finish within 10 s");
}

TEST(LocalNotificationSenderTest, OneNotificationWhateverTheTargetsAndNoOutcomes) {
  test::AsyncTestContext t;
  auto desktop = std::make_shared<StubDesktop>(std::nullopt);
  LocalNotificationSender sender(LocalNotificationSender::kNotConfigured, desktop);
  // Three targets, each with its own device id, still give only one desktop notification.
  std::vector<PushTarget> phones(3);
  for (int i = 0; i < 3; ++i) phones[i].deviceID = UUID::random();
  EXPECT_TRUE(t.run(sender.send(Alert{}, phones)).empty());
  EXPECT_EQ(desktop->shown, 1);
}

}  // namespace
}  // namespace tolly
