/*
 * Tests AvahiServiceAdvertiser against a real avahi-daemon supplied by test::PrivateAvahi. It
 * checks registration of name, type, port and TXT records, waiting for the daemon and registering
 * again after a restart, and taking Avahi's alternative name on a collision. It also checks that
 * HTTPServer accepts the host name the daemon registers. The advertiser reports State values from
 * its own thread; StateLog keeps the latest under a mutex and lets the test block until a
 * predicate holds. Results are also checked from outside, by browsing with browseUntil.
 */
#include "server/platform/AvahiServiceAdvertiser.h"

#include "core/model/ManualClock.h"
#include "server/http/HTTPServer.h"
#include "support/PrivateAvahi.h"
#include "support/RawClient.h"
#include "support/Eventually.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using Found = test::PrivateAvahi::Found;
using ::testing::HasSubstr;

constexpr const char* kType = "_tolly._tcp";

// Browsing shows the TXT pairs as quoted "key=value" strings, which the first test matches.
ServiceAdvertiser::Service service(const std::string& name = "Tolly Mac on test") {
  return {name, kType, 8095, {{"app", "tollymac"}, {"api", "1"}}};
}

// Collects the states an advertiser reports, from its thread.
class StateLog {
public:
  // The listener captures this, so each test declares StateLog before the advertiser, and
  // destruction in reverse order keeps the log alive while the advertiser can still call it.
  ServiceAdvertiser::Listener listener() {
    return [this](const ServiceAdvertiser::State& s) {
      std::lock_guard lock(mutex_);
      // Only the latest state is kept, so a brief state can be overwritten before the waiter sees
      // it; predicates must describe a state that lasts.
      last_ = s;
      changed_.notify_all();
    };
  }
  // Waits (bounded) until the latest state satisfies `pred`.
  ServiceAdvertiser::State waitFor(const std::function<bool(const ServiceAdvertiser::State&)>& pred,
                                   const char* what) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any wait, so a state reached before the call counts; the 30
    // s bound turns a hang into a failure.
    if (!changed_.wait_for(lock, 30s, [&] { return pred(last_); })) {
      ADD_FAILURE() << "advertiser never reached: " << what << " (last: advertised "
                    << last_.advertised << ", problem \"" << last_.problem << "\")";
    }
    // The last state is returned even after a timeout, so later expectations show what was
    // reached.
    return last_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  ServiceAdvertiser::State last_;
};

bool advertised(const ServiceAdvertiser::State& s) { return s.advertised; }
bool withdrawn(const ServiceAdvertiser::State& s) { return !s.advertised; }

// The name is copied into the lambda because it outlives this call.
auto named(const std::string& name) {
  return [name](const std::vector<Found>& found) {
    return std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.name == name; });
  };
}

// A real avahi-daemon, confined to a network namespace of its own, on a
// private system bus the advertiser reaches through DBUS_SYSTEM_BUS_ADDRESS.
class AvahiServiceAdvertiserTest : public ::testing::Test {
protected:
  void SetUp() override {
    // When the daemon cannot be set up the test is skipped, and avahi_ stays null so TearDown does
    // nothing.
    if (auto reason = test::PrivateAvahi::unavailable()) GTEST_SKIP() << *reason;
    avahi_ = &test::PrivateAvahi::shared();
  }
  void TearDown() override {
    // Stopping the daemon after each test means the next starts with none, which the restart test
    // depends on.
    if (avahi_) avahi_->stopDaemon();
  }

  test::PrivateAvahi* avahi_ = nullptr;
};

// An event loop on a thread of its own, joined when it goes.
struct LoopThread {
  // Dropping the work guard lets run() return once queued work is done, and the join must end
  // before the context is destroyed.
  ~LoopThread() {
    work.reset();
    thread.join();
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread{[this] { context.run(); }};
};

TEST_F(AvahiServiceAdvertiserTest, AdvertisesNameTypePortAndTxtUntilStopped) {
  avahi_->startDaemon();
  StateLog states;
  AvahiServiceAdvertiser advertiser;
  advertiser.start(service(), states.listener());
  const auto state = states.waitFor(advertised, "advertised");
  EXPECT_EQ(state.serviceName, "Tolly Mac on test");
  EXPECT_EQ(state.hostName, "tollytest.local");

  const auto found = avahi_->browseUntil(kType, named("Tolly Mac on test"));
  // Exactly one instance shows that the advertiser registered once.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].host, "tollytest.local");
  EXPECT_EQ(found[0].port, 8095);
  EXPECT_THAT(found[0].txt, HasSubstr("\"app=tollymac\""));
  EXPECT_THAT(found[0].txt, HasSubstr("\"api=1\""));

  advertiser.stop();
  // Browsing until nothing is left shows the withdrawal from the outside, not only in the reported
  // state.
  avahi_->browseUntil(kType, [](const auto& f) { return f.empty(); });
}

TEST_F(AvahiServiceAdvertiserTest, WaitsForTheDaemonAndRegistersAgainAfterARestart) {
  StateLog states;
  AvahiServiceAdvertiser advertiser;
  advertiser.start(service(), states.listener());
  // Started with no daemon, the advertiser reports a problem and keeps waiting rather than
  // failing.
  const auto waiting = states.waitFor([](const auto& s) { return !s.problem.empty(); }, "a problem");
  EXPECT_FALSE(waiting.advertised);
  EXPECT_THAT(waiting.problem, HasSubstr("not running"));

  avahi_->startDaemon();
  states.waitFor(advertised, "advertised after the daemon came");
  avahi_->stopDaemon();
  states.waitFor(withdrawn, "withdrawn when the daemon went away");
  avahi_->startDaemon();
  states.waitFor(advertised, "advertised again after the restart");
  avahi_->browseUntil(kType, named("Tolly Mac on test"));
}

TEST_F(AvahiServiceAdvertiserTest, TakesAvahisAlternativeNameOnACollision) {
  avahi_->startDaemon();
  // Another publisher takes the name first, so the advertiser must accept the name Avahi offers
  // instead.
  auto other = avahi_->publish("Tolly Mac on test", kType, 9000);
  StateLog states;
  AvahiServiceAdvertiser advertiser;
  advertiser.start(service(), states.listener());
  const auto state = states.waitFor(advertised, "advertised under another name");
  EXPECT_EQ(state.serviceName, "Tolly Mac on test #2");
  avahi_->browseUntil(kType, named("Tolly Mac on test #2"));
}

// Phones use the host name the daemon registered, which changes after a
// host name collision: the API must answer it, not 421.
TEST_F(AvahiServiceAdvertiserTest, ServerAnswersTheHostNameTheDaemonRegistered) {
  avahi_->startDaemon();
  LoopThread loop;
  asio::io_context& context = loop.context;
  ManualClock clock;
  HTTPServer::Options options;
  options.bindAddress = "127.0.0.1";
  options.bonjourName = "Tolly Mac on test";
  options.hostPolicy = HostPolicy(std::set<std::string>{"localhost"});
  // With empty routes a request that passes the Host check gets 404, while a refused Host gets
  // 421, so the status tells which happened.
  HTTPServer server(context, clock, options, {}, std::make_unique<AvahiServiceAdvertiser>());
  const auto port = asio::co_spawn(context, server.start(), asio::use_future).get();

  auto statusFor = [&](const std::string& host) {
    test::RawClient client("127.0.0.1", port);
    client.send("GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n");
    return test::RawClient::status(client.readToEnd().bytes);
  };
  ASSERT_TRUE(test::eventually([&] { return server.bonjourAdvertised(); }, 30s, "the service to be advertised"));
  EXPECT_EQ(statusFor("tollytest.local"), 404);
  EXPECT_EQ(statusFor("tollytest-2.local"), 421);

  // Renaming the daemon's host name changes the registered name; the browse waits until the
  // service shows it before the server is polled.
  avahi_->setHostName("tollytest-2");
  avahi_->browseUntil(kType, [](const auto& found) {
    return found.size() == 1 && found[0].host == "tollytest-2.local";
  });
  EXPECT_TRUE(test::eventually([&] { return statusFor("tollytest-2.local") == 404; }, 30s,
                               "the server to answer for its new host name"));

  // After stop the server no longer reports the service as advertised.
  asio::co_spawn(context, server.stop(), asio::use_future).get();
  EXPECT_FALSE(server.bonjourAdvertised());
}

// No daemon (and no root to start one): a visible state, and start and stop
// return promptly.
TEST(AvahiServiceAdvertiserAbsentTest, NoDaemonIsAStateNotACrash) {
  // Only the shared setup runs here and no daemon is started, so the advertiser finds none.
  test::PrivateAvahi::shared();
  StateLog states;
  AvahiServiceAdvertiser advertiser;
  advertiser.start(service(), states.listener());
  const auto state = states.waitFor([](const auto& s) { return !s.problem.empty(); }, "a problem");
  EXPECT_FALSE(state.advertised);
  // Stop must return promptly even though no registration was ever made.
  advertiser.stop();
}

}  // namespace
}  // namespace tolly
