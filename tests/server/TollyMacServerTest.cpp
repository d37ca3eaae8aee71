#include "server/TollyMacServer.h"
#include "server/alerts/AlertCenter.h"
#include "server/history/HistoryStore.h"
#include "server/platform/NotifySendNotifier.h"
#include "server/storage/InMemorySecretStore.h"
#include "server/storage/Store.h"
#include "support/AsyncTestContext.h"
#include "support/RunUntil.h"
#include "support/FakeCameraSource.h"
#include "support/FakeCryDetector.h"
#include "support/FakeNotifications.h"
#include "support/LogCapture.h"
#include "support/MosquittoBroker.h"
#include "support/ScriptedSecretStore.h"
#include "support/TempFolder.h"

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

namespace tolly {
namespace {

using namespace std::chrono;

// Listening on loopback only, not following the network.
ServerConfig testConfig(const std::filesystem::path& data) {
  ServerConfig config;
  config.port = 0;
  config.bindAddress = "127.0.0.1";
  config.dataDirectory = data;
  config.watchNetwork = false;
  return config;
}

// On the test's loop and manual clock.
TollyMacServer::Dependencies testDependencies(test::AsyncTestContext& t) {
  TollyMacServer::Dependencies deps;
  deps.context = &t.context;
  deps.clock = std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {});
  deps.locateRelay = [] { return std::nullopt; };  // Whatever this machine has installed.
  return deps;
}

// The server with the engine swapped for nothing: these tests are about its
// own bookkeeping, on a manual calendar.
class TollyMacServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    TollyMacServer::Dependencies deps = testDependencies(t);
    deps.secrets = std::make_shared<InMemorySecretStore>();
    deps.secretsName = "memory";
    deps.wallNow = [this] { return wall; };
    deps.classifiers = SoundClassifierFactory::unavailable("none");
    server = std::make_unique<TollyMacServer>(testConfig(tmp.path()), std::move(deps));
    phone.id = *UUID::parse("5B2C1D0E-9F8A-4B7C-8D6E-5F4A3B2C1D0E");
    phone.name = "Ann's phone";
    phone.tokenHash = std::string(64, 'a');
    ASSERT_TRUE(server->store().addDevice(phone).saved());
  }
  std::optional<WallTime> lastSeen() {
    for (const auto& d : server->store().devices()) {
      if (d.id == phone.id) return d.lastSeenAt;
    }
    return std::nullopt;
  }
  void seen() {
    auto op = server->noteSeen(phone);
    auto f = asio::co_spawn(t.context, std::move(op), asio::use_future);
    // The write happens on the server's blocking pool and resumes here.
    ASSERT_TRUE(test::runUntil(t.context, [&] {
      return f.wait_for(seconds(0)) == std::future_status::ready;
    }));
    f.get();
  }

  test::TempFolder tmp;
  test::AsyncTestContext t;
  WallTime wall = sys_days(2026y / 12 / 12) + 18h;
  std::unique_ptr<TollyMacServer> server;
  DeviceRecord phone;
};

TEST_F(TollyMacServerTest, PresenceIsWrittenAtMostOncePerFiveMinutes) {
  seen();
  EXPECT_EQ(lastSeen(), wall);
  const WallTime first = wall;
  wall += 10s;
  seen();
  EXPECT_EQ(lastSeen(), first) << "10 s later: not written again";
  wall += 290s;
  seen();
  EXPECT_EQ(lastSeen(), first) << "exactly 300 s after the write: still not";
  wall += 1s;
  seen();
  EXPECT_EQ(lastSeen(), wall);
}

// A password that cannot be read holds its camera instead of opening it with
// the user name alone, and the store's retry brings the camera back.
TEST(TollyMacServerSecretsTest, AnUnreadablePasswordHoldsTheCameraUntilARetryReadsIt) {
  test::TempFolder tmp;
  test::AsyncTestContext t;
  test::FakeCameraSources sources;
  test::FakeCryDetectors detectors;
  auto secrets = std::make_shared<test::ScriptedSecretStore>();
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  secrets->answer(id, SecretLookup::failed("the secrets file is damaged (x)"));

  TollyMacServer::Dependencies deps = testDependencies(t);
  deps.secrets = secrets;
  deps.sourceFactory = sources.factory();
  deps.detectorFactory = detectors.factory();
  TollyMacServer server(testConfig(tmp.path()), std::move(deps));
  ASSERT_TRUE(server.store().upsertCamera({id, "Nursery", "rtsp://10.0.0.7/live", "admin"}).saved());
  auto started = asio::co_spawn(t.context, server.start(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] {
    return started.wait_for(seconds(0)) == std::future_status::ready;
  }));
  started.get();

  auto snapshot = [&] {
    auto f = asio::co_spawn(t.context, server.snapshots(), asio::use_future);
    EXPECT_TRUE(test::runUntil(t.context, [&] { return f.wait_for(seconds(0)) == std::future_status::ready; }));
    return f.get().at(0);
  };
  EXPECT_EQ(snapshot().state.kind, WatcherState::Kind::retrying);
  EXPECT_EQ(snapshot().state.reason, "Needs password: the secrets file is damaged (x)");
  EXPECT_EQ(sources.count(), 0) << "the camera was opened without its password";

  secrets->answer(id, SecretLookup::found("hunter2"));
  // The store asks again on its own back-off (5 s, then 10 s, ...). Its timer
  // is set on another thread a moment after the failure shows, and other
  // timers are pending too, so step the clock until the camera opens.
  for (int step = 0; step < 12 && sources.count() == 0; ++step) {
    t.advance(5);
    test::runUntil(t.context, [&] { return sources.count() == 1; }, seconds(2));
  }
  ASSERT_EQ(sources.count(), 1) << "the retry's answer did not reach the watcher";
  EXPECT_EQ(sources.latest().password, "hunter2");

  auto stopped = asio::co_spawn(t.context, server.stop(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] {
    return stopped.wait_for(seconds(0)) == std::future_status::ready;
  }));
}

// A phone paired while cameras are watched changes only who may read the
// relay: its readers are written again, but no camera password is read for
// it and the watchers are left as they are.
TEST(TollyMacServerRosterTest, APairedPhoneRereadsNoCameraPassword) {
  test::TempFolder tmp;
  test::AsyncTestContext t;
  test::FakeCameraSources sources;
  test::FakeCryDetectors detectors;
  auto secrets = std::make_shared<test::ScriptedSecretStore>();
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  // A failed read is never remembered: every reading reaches the store.
  secrets->answer(id, SecretLookup::failed("the keyring is locked"));
  TollyMacServer::Dependencies deps = testDependencies(t);
  deps.secrets = secrets;
  deps.sourceFactory = sources.factory();
  deps.detectorFactory = detectors.factory();
  TollyMacServer server(testConfig(tmp.path()), std::move(deps));
  ASSERT_TRUE(server.store().upsertCamera({id, "Nursery", "rtsp://10.0.0.7/live", "admin"}).saved());
  auto started = asio::co_spawn(t.context, server.start(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] { return started.wait_for(seconds(0)) == std::future_status::ready; }));
  started.get();
  // The passwords read so far, once a reconciliation (queued behind
  // whatever a store change started) is over.
  auto readsAfterReconcile = [&] {
    auto f = asio::co_spawn(t.context, server.reconcile(), asio::use_future);
    EXPECT_TRUE(test::runUntil(t.context, [&] { return f.wait_for(seconds(0)) == std::future_status::ready; }));
    f.get();
    return secrets->reads().size();
  };
  const std::size_t before = readsAfterReconcile();
  const std::size_t oneReconcile = readsAfterReconcile() - before;
  ASSERT_GT(oneReconcile, 0u);

  DeviceRecord phone;
  phone.id = *UUID::parse("5B2C1D0E-9F8A-4B7C-8D6E-5F4A3B2C1D0E");
  phone.name = "Ann's phone";
  phone.tokenHash = std::string(64, 'a');
  ASSERT_TRUE(server.store().addDevice(phone).saved());
  EXPECT_EQ(readsAfterReconcile() - before - oneReconcile, oneReconcile) << "the phone re-ran the camera reconcile";

  auto stopped = asio::co_spawn(t.context, server.stop(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] { return stopped.wait_for(seconds(0)) == std::future_status::ready; }));
}

// What a live window opens is what the watcher would: the camera with its
// stored password, never a camera whose password could not be read.
TEST(TollyMacServerWatchEndpointTest, IsTheCameraWithItsPasswordOrWhyNot) {
  test::TempFolder tmp;
  test::AsyncTestContext t;
  auto secrets = std::make_shared<test::ScriptedSecretStore>();
  const UUID nursery = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const UUID hall = *UUID::parse("1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const UUID open = *UUID::parse("2A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  secrets->answer(nursery, SecretLookup::found("hunter2"));
  secrets->answer(hall, SecretLookup::failed("the secrets file is damaged (x)"));
  secrets->answer(open, SecretLookup::notFound());
  TollyMacServer::Dependencies deps = testDependencies(t);
  deps.secrets = secrets;
  TollyMacServer server(testConfig(tmp.path()), std::move(deps));
  ASSERT_TRUE(server.store().upsertCamera({nursery, "Nursery", "rtsp://10.0.0.7/live", "admin"}).saved());
  ASSERT_TRUE(server.store().upsertCamera({hall, "Hall", "rtsp://10.0.0.8/live", "admin"}).saved());
  ASSERT_TRUE(server.store().upsertCamera({open, "Porch", "rtsp://10.0.0.9/live"}).saved());

  using Where = std::variant<CameraEndpoint, std::string>;
  const struct {
    const char* name;
    UUID id;
    Where want;
  } kCases[] = {
      {"password found", nursery, CameraEndpoint{"rtsp://10.0.0.7/live", "admin", "hunter2"}},
      {"password unreadable", hall, std::string("Needs password: the secrets file is damaged (x)")},
      {"no login", open, CameraEndpoint{"rtsp://10.0.0.9/live"}},
      {"not stored", *UUID::parse("3A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), std::string("No such camera")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto f = asio::co_spawn(t.context, server.watchEndpoint(c.id), asio::use_future);
    ASSERT_TRUE(test::runUntil(t.context, [&] { return f.wait_for(seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(f.get() == c.want);
  }
  auto stopped = asio::co_spawn(t.context, server.stop(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] { return stopped.wait_for(seconds(0)) == std::future_status::ready; }));
}

class NoSleepInhibitor final : public SleepInhibitor {
public:
  std::unique_ptr<Hold> begin(const std::string&) override { return nullptr; }
};

// A hand-edited cameras.json of five thousand cameras: the first sixteen are
// watched, and no more sources (two threads each) are made.
TEST(TollyMacServerCameraListTest, ThousandsOfStoredCamerasStartSixteenWatchers) {
  test::TempFolder tmp;
  {
    std::ofstream file(tmp.path() / "cameras.json");
    file << "[";
    for (int n = 0; n < 5000; ++n) {
      char id[40];
      std::snprintf(id, sizeof id, "0A1B2C3D-4E5F-4A6B-8C7D-%012d", n);
      file << (n ? "," : "") << R"({"id":")" << id << R"(","name":"Cam","url":"rtsp://10.0.0.1/)"
           << n << R"("})";
    }
    file << "]";
  }
  test::LogCapture log;  // The refusals, kept off the test's output.
  test::AsyncTestContext t;
  test::FakeCameraSources sources;
  test::FakeCryDetectors detectors;
  TollyMacServer::Dependencies deps = testDependencies(t);
  deps.secrets = std::make_shared<InMemorySecretStore>();
  deps.secretsName = "memory";
  deps.classifiers = SoundClassifierFactory::unavailable("none");
  deps.sourceFactory = sources.factory();
  deps.detectorFactory = detectors.factory();
  deps.inhibitor = std::make_shared<NoSleepInhibitor>();
  TollyMacServer server(testConfig(tmp.path()), std::move(deps));
  ASSERT_EQ(server.store().cameras().size(), 5000u);

  auto reconciled = asio::co_spawn(t.context, server.reconcile(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] {
    return reconciled.wait_for(seconds(0)) == std::future_status::ready;
  }));
  reconciled.get();
  EXPECT_EQ(sources.count(), 16);
  auto snapshots = asio::co_spawn(t.context, server.snapshots(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] {
    return snapshots.wait_for(seconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(snapshots.get().size(), 16u);
  auto stopped = asio::co_spawn(t.context, server.stop(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] {
    return stopped.wait_for(seconds(0)) == std::future_status::ready;
  }));
}

// Counts the notifications shown, so a test knows when a delivery is over.
class CountingDesktop final : public DesktopNotifier {
public:
  explicit CountingDesktop(std::shared_ptr<DesktopNotifier> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> problem() const override { return inner_->problem(); }
  asio::awaitable<void> show(Alert alert) override {
    auto shown = inner_->show(std::move(alert));
    co_await std::move(shown);
    done += 1;
  }
  std::atomic<int> done = 0;

private:
  std::shared_ptr<DesktopNotifier> inner_;
};

// The time rules as a parent meets them, on the manual clock: the cry, the
// reminder while it lasts and the camera that was never watched, each shown
// on the desktop through notify-send, and recorded.
TEST(TollyMacServerAlertsTest, ACryIsShownRemindedAndAnUnwatchedCameraReportedDown) {
  if (auto why = test::FakeNotifications::unavailableReason()) GTEST_SKIP() << *why;
  test::FakeNotifications desktop;
  test::TempFolder tmp;
  test::AsyncTestContext t;
  test::FakeCameraSources sources;
  test::FakeCryDetectors detectors;
  auto shown = std::make_shared<CountingDesktop>(std::make_shared<NotifySendNotifier>(
      std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {}),
      NotifySendNotifier::Options{"notify-send", 10, desktop.address()}));
  TollyMacServer::Dependencies deps = testDependencies(t);
  deps.secrets = std::make_shared<InMemorySecretStore>();
  deps.secretsName = "memory";
  deps.classifiers = SoundClassifierFactory::unavailable("none");
  deps.sourceFactory = sources.factory();
  deps.detectorFactory = detectors.factory();
  deps.inhibitor = std::make_shared<NoSleepInhibitor>();
  deps.desktop = shown;
  TollyMacServer server(testConfig(tmp.path()), std::move(deps));
  EXPECT_EQ(server.pushStatus(), "Push not configured. Alerts show on this computer only.");
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  ASSERT_TRUE(server.store().upsertCamera({id, "Nursery", "rtsp://10.0.0.7/live"}).saved());
  auto started = asio::co_spawn(t.context, server.start(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] {
    return started.wait_for(seconds(0)) == std::future_status::ready && !detectors.made.empty();
  }));
  started.get();
  auto expectShown = [&](int count, const std::string& title, const std::string& body) {
    ASSERT_TRUE(test::runUntil(t.context, [&] { return shown->done == count; }, seconds(30)))
        << "notification " << count << " was not delivered";
    auto n = desktop.next();
    ASSERT_TRUE(n) << "nothing reached the desktop";
    EXPECT_EQ(n->summary, title);
    EXPECT_EQ(n->body, body);
  };

  sources.latest().states.publish({ConnectionState::Kind::live, {}, 0});
  detectors.latest().healths.publish(DetectorHealth::ok());
  t.settle();
  // The camera keeps sending sound while time passes.
  auto live = [&](int seconds) {
    for (int s = 0; s < seconds; s += 5) {
      sources.latest().frameAt = t.clock.now();
      sources.latest().deliverAudio(t.clock.now());
      t.advance(5);
    }
  };
  detectors.latest().report(true);
  expectShown(1, "Nursery", "Baby is crying.");
  live(60);
  detectors.latest().report(true);  // Still crying a minute later.
  t.settle();
  live(60);
  expectShown(2, "Nursery", "Still crying.");

  // Store writes finish in real time, off the manual clock: the camera goes
  // first so its state is handled at once.
  sources.latest().states.publish(ConnectionState::retrying("Camera did not answer", 5));
  t.settle();
  detectors.latest().report(false);
  t.settle();
  t.advance(290);
  t.settle();
  EXPECT_EQ(shown->done, 2);
  t.advance(15);  // The exact boundary is the policy's own test.
  expectShown(3, "Nursery is not being watched",
              "No picture or sound for 5 minutes. Last error: Camera did not answer. Tolly Mac "
              "keeps trying.");
  t.advance(600);
  t.settle();
  EXPECT_EQ(shown->done, 3) << "one camera-down alert per unwatched stretch";

  std::vector<EventRecord::Kind> kinds;
  for (const auto& e : server.store().events()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector{EventRecord::Kind::cry, EventRecord::Kind::cameraDown}));
  // The nights' history has the cry, ended, and the outage under way; its
  // writer catches up in real time.
  const WallTime ever = WallTime(seconds(0)), then = WallTime(seconds(4'102'444'800));
  ASSERT_TRUE(test::runUntil(t.context, [&] {
    const auto cries = server.history().episodes(ever, then);
    const auto outages = server.history().outages(ever, then);
    return cries.size() == 1 && cries[0].endedAt && outages.size() == 1;
  })) << "the history did not get the cry and the outage";
  EXPECT_EQ(server.history().outages(ever, then).at(0).reason, "Camera did not answer");
  EXPECT_FALSE(server.history().outages(ever, then).at(0).endedAt);
  auto stopped = asio::co_spawn(t.context, server.stop(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] {
    return stopped.wait_for(seconds(0)) == std::future_status::ready;
  }));
}

// Home Assistant learns the hub's health as soon as the hub is connected,
// without waiting for anyone to ask the hub for it.
TEST(TollyMacServerMqttTest, TheHubsHealthReachesTheBrokerFromTheStart) {
  if (auto why = test::MosquittoBroker::unavailableReason()) GTEST_SKIP() << *why;
  test::MosquittoBroker broker;
  test::TempFolder tmp;
  test::AsyncTestContext t;
  std::filesystem::create_directories(tmp.path() / "data");
  const auto file = tmp.path() / "data" / "mqtt.json";
  std::ofstream(file) << R"({"host":"127.0.0.1","port":)" << broker.port() << R"(,"username":")"
                      << test::MosquittoBroker::kUser << R"(","password":")" << test::MosquittoBroker::kPassword
                      << R"("})";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  TollyMacServer::Dependencies deps = testDependencies(t);
  deps.secrets = std::make_shared<InMemorySecretStore>();
  deps.secretsName = "memory";
  deps.classifiers = SoundClassifierFactory::unavailable("none");
  deps.inhibitor = std::make_shared<NoSleepInhibitor>();
  TollyMacServer server(testConfig(tmp.path() / "data"), std::move(deps));
  auto started = asio::co_spawn(t.context, server.start(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] { return started.wait_for(seconds(0)) == std::future_status::ready; }));
  started.get();
  test::MqttWatcher watcher(broker.port());
  std::atomic<bool> done = false;
  bool seen = false;
  std::thread reader([&] {
    seen = watcher.waitForEnding(" tollymac/health noCameras").has_value();
    done = true;
  });
  // The hub's loop runs meanwhile: the health summary is read there.
  EXPECT_TRUE(test::runUntil(t.context, [&] { return done.load(); }, seconds(30)));
  reader.join();
  EXPECT_TRUE(seen) << testing::PrintToString(watcher.seen());
  auto stopped = asio::co_spawn(t.context, server.stop(), asio::use_future);
  ASSERT_TRUE(test::runUntil(t.context, [&] { return stopped.wait_for(seconds(0)) == std::future_status::ready; }));
}

// Push that answers every phone as the test says.
class AnsweringPush final : public PushSender {
public:
  explicit AnsweringPush(bool configured) : configured_(configured) {}
  bool isConfigured() const override { return configured_; }
  std::string statusText() const override { return configured_ ? "Push on" : "desktop"; }
  asio::awaitable<PushOutcomes> send(Alert, std::vector<PushTarget> targets) override {
    PushOutcomes out;
    for (const auto& target : targets) out[target.deviceID] = answer;
    co_return out;
  }
  PushOutcome answer = PushOutcome::delivered();

private:
  const bool configured_;
};

// A hub whose every push fails must not go on saying "Push on": the problem
// is in the push line and the health summary until a delivery works again.
TEST(TollyMacServerAlertsTest, AFailingPushIsShownUntilADeliveryWorks) {
  test::TempFolder tmp;
  test::AsyncTestContext t;
  TollyMacServer::Dependencies deps = testDependencies(t);
  deps.secrets = std::make_shared<InMemorySecretStore>();
  deps.secretsName = "memory";
  deps.classifiers = SoundClassifierFactory::unavailable("none");
  auto push = std::make_unique<AnsweringPush>(true);
  AnsweringPush& answering = *push;
  deps.push = std::move(push);
  deps.fallback = std::make_unique<AnsweringPush>(false);
  TollyMacServer server(testConfig(tmp.path()), std::move(deps));
  DeviceRecord phone;
  phone.id = *UUID::parse("5B2C1D0E-9F8A-4B7C-8D6E-5F4A3B2C1D0E");
  phone.name = "Ann's phone";
  phone.tokenHash = std::string(64, 'a');
  phone.apnsToken = "abcd";
  ASSERT_TRUE(server.store().addDevice(phone).saved());
  const UUID id = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  auto wait = [&](asio::awaitable<void> op) {
    auto done = asio::co_spawn(t.context, std::move(op), asio::use_future);
    ASSERT_TRUE(test::runUntil(t.context, [&] { return done.wait_for(seconds(0)) == std::future_status::ready; }));
    done.get();
  };
  auto health = [&] {
    auto done = asio::co_spawn(t.context, server.health(), asio::use_future);
    EXPECT_TRUE(test::runUntil(t.context, [&] { return done.wait_for(seconds(0)) == std::future_status::ready; }));
    return done.get();
  };
  wait(server.alerts().syncCameras({CameraConfig{id, "Nursery", "rtsp://10.0.0.7/live"}}));
  EXPECT_EQ(server.pushStatus(), "Push on");

  answering.answer = PushOutcome::failed("APNs refused the key (HTTP 403)");
  wait(server.alerts().handleNow(CryEpisodeChanged::started(id, 1001, EpisodeCause::cry)));
  EXPECT_EQ(server.pushStatus(), "Push on. Delivery problem: APNs refused the key (HTTP 403).");
  const HealthDTO failing = health();
  EXPECT_EQ(failing.push, server.pushStatus());
  EXPECT_EQ(failing.deliveryProblem, "APNs refused the key (HTTP 403)");

  answering.answer = PushOutcome::delivered();
  wait(server.alerts().handleNow(WatcherStateChanged{id, 1002, WatcherState::classifierStalled("stuck")}));
  EXPECT_EQ(server.pushStatus(), "Push on");
  EXPECT_EQ(health().deliveryProblem, std::nullopt);
}

}  // namespace
}  // namespace tolly
