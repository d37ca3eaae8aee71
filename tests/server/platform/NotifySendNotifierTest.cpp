#include "server/platform/NotifySendNotifier.h"

#include "core/model/ManualClock.h"
#include "support/FakeNotifications.h"
#include "support/LogCapture.h"
#include "support/RunUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <string>

namespace tolly {
namespace {

using ::testing::HasSubstr;
using test::FakeNotifications;

Alert alertWith(std::string title, std::string body) {
  Alert a;
  a.title = std::move(title);
  a.body = std::move(body);
  return a;
}

class NotifySendNotifierTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = FakeNotifications::unavailableReason()) GTEST_SKIP() << *why;
  }

  // Shows `alert` and waits (bounded) until notify-send has been reaped.
  void show(NotifySendNotifier& notifier, Alert alert) {
    bool done = false;
    asio::co_spawn(context, notifier.show(std::move(alert)), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    ASSERT_TRUE(test::runUntil(context, [&] { return done; }, std::chrono::seconds(30)))
        << "notify-send was not reaped";
  }

  asio::io_context context;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0.0);
};

TEST_F(NotifySendNotifierTest, AnyTitleAndBodyArriveIntactAsACriticalNotification) {
  FakeNotifications desktop;
  NotifySendNotifier notifier(clock, {"notify-send", 10, desktop.address()});
  ASSERT_FALSE(notifier.problem());
  struct Case {
    std::string title, body, shownTitle, shownBody;
  };
  const Case cases[] = {
      {"Nursery", "Baby is crying.", "Nursery", "Baby is crying."},
      // An option-like name is a title; quotes and shell text are text.
      {"-1 Nursery", "--help \"$(reboot)\"\n'x'", "-1 Nursery", "--help \"$(reboot)\"\n'x'"},
      // Bytes from a camera's error that are not UTF-8 are replaced, not dropped.
      {"Nurs\xffry", std::string("Last error: a\xc3\x28z\0b.", 19), "Nurs\xEF\xBF\xBDry",
       "Last error: a\xEF\xBF\xBD(z\xEF\xBF\xBD" "b."},
      // Services read bodies as markup: a name or error in one is escaped,
      // so an <img> in it is text, never a file to fetch.
      {"<b>Nursery</b>", "Last error: <img src=\"/dev/zero\"> & more.", "<b>Nursery</b>",
       "Last error: &lt;img src=\"/dev/zero\"&gt; &amp; more."},
  };
  for (const auto& c : cases) {
    show(notifier, alertWith(c.title, c.body));
    auto shown = desktop.next();
    ASSERT_TRUE(shown) << "nothing shown for " << c.title;
    EXPECT_EQ(shown->app, "Tolly Mac");
    EXPECT_EQ(shown->summary, c.shownTitle);
    EXPECT_EQ(shown->body, c.shownBody);
    EXPECT_EQ(shown->urgency, 2);
    EXPECT_EQ(shown->sound, "alarm-clock-elapsed") << "a cry is heard, not only seen";
  }
}

TEST_F(NotifySendNotifierTest, EachCauseOfFailureIsLoggedOnceUntilOneGetsThrough) {
  test::LogCapture log;
  FakeNotifications refusing(/*refuse=*/true);
  NotifySendNotifier notifier(clock, {"notify-send", 10, refusing.address()});
  show(notifier, alertWith("Nursery", "Baby is crying."));
  show(notifier, alertWith("Nursery", "Still crying."));
  EXPECT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_THAT(notifier.lastFailure().value_or(""), HasSubstr("notify-send failed (exit status"))
      << "kept for the status lines";
  EXPECT_THAT(log.text(), HasSubstr("desktop notification not shown: notify-send failed (exit status"));

  NotifySendNotifier missing(clock, {"/nonexistent/notify-send", 10, refusing.address()});
  ASSERT_TRUE(missing.problem());
  EXPECT_EQ(*missing.problem(), "/nonexistent/notify-send is not installed (Debian package libnotify-bin)");
  show(missing, alertWith("Nursery", "Baby is crying."));
  EXPECT_EQ(log.lines().size(), 2u) << log.text();

  // After a success the same failure is news again.
  FakeNotifications desktop;
  NotifySendNotifier working(clock, {"notify-send", 10, desktop.address()});
  show(working, alertWith("Nursery", "Baby is crying."));
  EXPECT_EQ(log.lines().size(), 2u) << log.text();
  EXPECT_EQ(working.lastFailure(), std::nullopt);
}

}  // namespace
}  // namespace tolly
