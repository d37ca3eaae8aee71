/*
 * Runs LibnotifyNotifier's show coroutine on a test io context against a fake notification
 * service, reached through DBUS_SESSION_BUS_ADDRESS, then reads what that service received. The
 * first test checks the app name, summary, body and critical urgency. It also checks that a later
 * alert for the same camera replaces that camera's earlier notification id, while another camera's
 * alert does not. The second test checks that a service reading markup gets an escaped body, an
 * unchanged title and a sound hint.
 */
#include "server/platform/LibnotifyNotifier.h"
#include "support/AsyncTestContext.h"
#include "support/FakeNotifications.h"
#include "support/RunUntil.h"
#include "support/ScopedEnvironment.h"

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tolly {
namespace {

using namespace std::chrono;

// One camera's alerts replace each other; another camera's stand apart.
TEST(LibnotifyNotifierTest, CriticalAndOneNotificationPerCamera) {
  if (auto why = test::FakeNotifications::unavailableReason()) GTEST_SKIP() << *why;
  test::FakeNotifications service;
  test::ScopedEnvironment environment;
  // Set before the notifier is made, pointing its session bus at the fake service.
  environment.set("DBUS_SESSION_BUS_ADDRESS", service.address());
  test::AsyncTestContext t;
  const UUID nursery = *UUID::parse("11111111-1111-4111-8111-111111111111");
  const UUID hall = *UUID::parse("22222222-2222-4222-8222-222222222222");
  LibnotifyNotifier notifier;
  EXPECT_EQ(notifier.problem(), std::nullopt);
  // Spawns show, runs the context until the future is ready, and rethrows any error from show
  // through get; an ASSERT here returns only from the lambda, not from the test.
  auto show = [&](UUID camera, std::string title) {
    Alert alert;
    alert.cameraID = camera;
    alert.title = std::move(title);
    alert.body = "Tap to listen";
    auto shown = asio::co_spawn(t.context, notifier.show(alert), asio::use_future);
    ASSERT_TRUE(test::runUntil(t.context, [&] { return shown.wait_for(seconds(0)) == std::future_status::ready; }));
    shown.get();
  };

  show(nursery, "Nursery: crying");
  auto first = service.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app, "Tolly Mac");
  EXPECT_EQ(first->summary, "Nursery: crying");
  EXPECT_EQ(first->body, "Tap to listen");
  EXPECT_EQ(first->urgency, 2) << "critical";
  // A replaces id of zero means a new notification rather than a replacement.
  EXPECT_EQ(first->replaces, 0);

  show(hall, "Hall: crying");
  auto other = service.next();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->replaces, 0) << "another camera's alert stands apart";

  show(nursery, "Nursery: still crying");
  auto again = service.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->summary, "Nursery: still crying");
  EXPECT_EQ(again->replaces, first->id) << "the camera's earlier notification is replaced";
  EXPECT_EQ(again->urgency, 2);
}

// A service that reads markup gets the body escaped, and the alert is heard.
TEST(LibnotifyNotifierTest, BodiesAreEscapedForMarkupAndAlertsMakeASound) {
  if (auto why = test::FakeNotifications::unavailableReason()) GTEST_SKIP() << *why;
  test::AsyncTestContext t;
  Alert alert;
  alert.cameraID = *UUID::parse("11111111-1111-4111-8111-111111111111");
  // The alert kind chosen here is what the dialog-warning sound below is checked against.
  alert.kind = Alert::Kind::cameraDown;
  alert.title = "<b>Nursery</b>";
  alert.body = "Last error: <img src=\"/dev/zero\"> & more.";
  auto show = [&](LibnotifyNotifier& notifier) {
    auto shown = asio::co_spawn(t.context, notifier.show(alert), asio::use_future);
    ASSERT_TRUE(test::runUntil(t.context, [&] { return shown.wait_for(seconds(0)) == std::future_status::ready; }));
    shown.get();
  };
  test::FakeNotifications service(/*refuse=*/false, /*markup=*/true);
  test::ScopedEnvironment environment;
  environment.set("DBUS_SESSION_BUS_ADDRESS", service.address());
  LibnotifyNotifier notifier;
  show(notifier);
  auto shown = service.next();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->summary, "<b>Nursery</b>") << "titles are never markup";
  // Angle brackets and the ampersand become entities, while the double quotes stay as they are.
  EXPECT_EQ(shown->body, "Last error: &lt;img src=\"/dev/zero\"&gt; &amp; more.");
  EXPECT_EQ(shown->sound, "dialog-warning");
}

}  // namespace
}  // namespace tolly
