// The hub's server object watching real cameras with the real engine: the
// fake camera plays real recordings, YAMNet listens, the sleep inhibitor
// talks to a stand-in login manager on a private bus.

#include "core/model/EventLoop.h"
#include "core/model/SystemClock.h"
#include "server/TollyMacServer.h"
#include "server/platform/LogindSleepInhibitor.h"
#include "server/storage/Store.h"
#include "support/Eventually.h"
#include "support/FakeCamera.h"
#include "support/FakeCryDetector.h"
#include "support/HangingPort.h"
#include "support/FakeLoginManager.h"
#include "support/Recorded.h"
#include "support/TempFolder.h"
#include "support/TestData.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolly {
namespace {

using test::FakeCamera;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const UUID kNursery = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const char* kCry =
    "cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav";
const char* kSpeech = "speech/cmu_arctic_us_aew_a0001.wav";

auto episode(EpisodeCause cause) {
  return [cause](const WatcherEvent& e) {
    const auto* episode = std::get_if<CryEpisodeChanged>(&e);
    return episode && episode->cry.change == CryState::Change::started && episode->cry.cause == cause;
  };
}
auto state(WatcherState::Kind kind) {
  return [kind](const WatcherEvent& e) {
    const auto* changed = std::get_if<WatcherStateChanged>(&e);
    return changed && changed->state.kind == kind;
  };
}

class WatchingTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = test::FakeLoginManager::unavailableReason()) GTEST_SKIP() << *why;
    logind = std::make_unique<test::FakeLoginManager>();
  }
  void TearDown() override {
    if (server) wait(server->stop());
  }

  template <typename T>
  T wait(asio::awaitable<T> op) {
    auto f = asio::co_spawn(loop.context(), std::move(op), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  void wait(asio::awaitable<void> op) {
    auto f = asio::co_spawn(loop.context(), std::move(op), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("timed out");
    f.get();
  }

  void startHub(const std::vector<CameraConfig>& cameras,
                std::optional<CryDetectorFactory> detectors = std::nullopt) {
    {
      Store store(tmp.path() / "data");
      for (const auto& c : cameras) ASSERT_TRUE(store.upsertCamera(c).saved());
    }
    ServerConfig config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    config.dataDirectory = tmp.path() / "data";
    config.modelPath = test::yamnetModelPath();
    config.watchNetwork = false;
    TollyMacServer::Dependencies deps;
    deps.context = &loop.context();
    deps.clock = clock;
    deps.inhibitor = std::make_shared<LogindSleepInhibitor>(logind->address());
    deps.onEvent = [this](const WatcherEvent& e) { events.add(e); };
    deps.detectorFactory = std::move(detectors);
    deps.locateRelay = [] { return std::nullopt; };  // Whatever this machine has installed.
    server = std::make_unique<TollyMacServer>(config, std::move(deps));
    EXPECT_FALSE(server->soundModelProblem());
    ASSERT_NE(wait(server->start()), 0);
  }

  test::TempFolder tmp;
  EventLoop loop{2};
  std::shared_ptr<TollyClock> clock = std::make_shared<SystemClock>(loop.executor());
  std::unique_ptr<test::FakeLoginManager> logind;
  test::Recorded<WatcherEvent> events;
  std::unique_ptr<TollyMacServer> server;
};

TEST_F(WatchingTest, HearsACryThenTalkingAndFollowsTheCameraAcrossAnOutage) {
  FakeCamera cry({.codec = FakeCamera::Codec::aac, .audioFile = test::testDataPath(kCry), .loop = true});
  FakeCamera talk({.codec = FakeCamera::Codec::pcmu, .audioFile = test::testDataPath(kSpeech),
                   .loop = true});
  const UUID hall = *UUID::parse("1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  startHub({{kNursery, "Nursery", cry.url()}, {hall, "Hall", talk.url()}});
  EXPECT_EQ(logind->readLine(), "TAKE idle:sleep|Tolly Mac|Tolly Mac is watching cameras|block");
  EXPECT_TRUE(server->preventsSleep());

  auto crying = events.waitFor(
      [&](const WatcherEvent& e) { return cameraOf(e) == kNursery && episode(EpisodeCause::cry)(e); });
  ASSERT_TRUE(crying) << "no cry episode from the crying camera";
  auto talking = events.waitFor(
      [&](const WatcherEvent& e) { return cameraOf(e) == hall && episode(EpisodeCause::voice)(e); });
  ASSERT_TRUE(talking) << "no voice episode from the talking camera";

  const HealthDTO health = wait(server->health());
  ASSERT_EQ(health.cameras.size(), 2u);
  EXPECT_EQ(health.cameras[0].name, "Nursery");
  EXPECT_EQ(health.cameras[0].state, "watching");
  EXPECT_EQ(health.cameras[0].audio, "ok");
  EXPECT_EQ(health.cameras[0].detector, "ok");
  EXPECT_TRUE(health.cameras[0].healthy);
  EXPECT_EQ(health.status, "ok");

  cry.stop();  // The camera goes away...
  auto retrying = events.waitFor([&](const WatcherEvent& e) {
    return cameraOf(e) == kNursery && state(WatcherState::Kind::retrying)(e);
  });
  ASSERT_TRUE(retrying);
  EXPECT_FALSE(std::get<WatcherStateChanged>(*retrying).state.reason.empty());
  const HealthDTO down = wait(server->health());
  EXPECT_EQ(down.status, "degraded");
  EXPECT_EQ(down.cameras[0].state, "retrying");
  cry.start();  // ...and comes back.
  ASSERT_TRUE(events.waitFor([&](const WatcherEvent& e) {
    return cameraOf(e) == kNursery && state(WatcherState::Kind::watching)(e);
  }, 60s));
}

TEST_F(WatchingTest, StoreChangesReachTheWatchersWithoutARestart) {
  FakeCamera camera({.codec = FakeCamera::Codec::pcmu});
  startHub({{kNursery, "Nursery", camera.url()}});
  EXPECT_EQ(logind->readLine(), "TAKE idle:sleep|Tolly Mac|Tolly Mac is watching cameras|block");
  ASSERT_TRUE(events.waitFor(state(WatcherState::Kind::watching)));

  ASSERT_TRUE(server->store().upsertCamera({kNursery, "Baby room", camera.url()}).saved());
  std::vector<WatcherSnapshot> snapshots;
  EXPECT_TRUE(test::eventually(  // Reconciliation runs as its own task.
      [&] {
        snapshots = wait(server->snapshots());
        return !snapshots.empty() && snapshots[0].name == "Baby room";
      },
      5s, "the watcher to take the new name", 50ms));
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].name, "Baby room");
  EXPECT_EQ(snapshots[0].state.kind, WatcherState::Kind::watching) << "a rename does not restart";

  // A new address is a new watcher: it connects from scratch and watches again.
  FakeCamera moved({.codec = FakeCamera::Codec::aac});
  ASSERT_TRUE(server->store().upsertCamera({kNursery, "Baby room", moved.url()}).saved());
  ASSERT_TRUE(events.waitFor(state(WatcherState::Kind::watching)))
      << "the watcher did not restart on the new address";
  camera.stop();  // The old address is no longer read.

  ASSERT_TRUE(server->store().removeCamera(kNursery).saved());
  EXPECT_EQ(logind->readLine(), "RELEASE idle:sleep") << "the last camera is gone";
  EXPECT_TRUE(wait(server->snapshots()).empty());
  EXPECT_FALSE(server->preventsSleep());
}

TEST_F(WatchingTest, HungCameraStopsHoldUpNoReconciliationNorStoreWrite) {
  // Detectors that never return from feed(): each camera's audio thread, and
  // so its session's stop, hangs there until the gate opens.
  // Shared with the audio threads, which outlive this test's body.
  struct Gate {
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::atomic<int> entered = 0;
  };
  auto gate = std::make_shared<Gate>();
  test::FakeCryDetectors detectors;
  detectors.whileFeeding = [gate] {
    ++gate->entered;
    gate->open.wait();
  };
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->opened.set_value(); }
  } opener{gate};
  const auto& hung = gate->entered;

  FakeCamera camera({.codec = FakeCamera::Codec::pcmu});
  const UUID hall = *UUID::parse("1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const UUID porch = *UUID::parse("2A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  startHub({{kNursery, "Nursery", camera.url()}, {hall, "Hall", camera.url()}}, detectors.factory());
  EXPECT_EQ(logind->readLine(), "TAKE idle:sleep|Tolly Mac|Tolly Mac is watching cameras|block");
  ASSERT_TRUE(test::eventually([&] { return hung >= 2; }, 20s, "the cameras' audio to reach their detectors", 50ms));

  // Both stops now hang; more cameras than one pool thread each.
  ASSERT_TRUE(server->store().removeCamera(kNursery).saved());
  ASSERT_TRUE(server->store().removeCamera(hall).saved());
  EXPECT_EQ(logind->readLine(), "RELEASE idle:sleep") << "the sleep lock waited for the stops";
  const DeviceRecord phone{*UUID::parse("3A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), "Phone",
                           std::string(64, 'a')};
  ASSERT_TRUE(server->store().addDevice(phone).saved());
  auto promptly = [&](asio::awaitable<void> op, const char* what) {
    auto f = asio::co_spawn(loop.context(), std::move(op), asio::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << what << " waited for the hung stops";
  };
  promptly(server->noteSeen(phone), "a presence write");
  promptly([](TollyMacServer& s, UUID id) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.removeDevice(id));
  }(*server, phone.id), "a device removal");

  const std::string closed = "rtsp://127.0.0.1:" + std::to_string(test::closedPort()) + "/cam";
  ASSERT_TRUE(server->store().upsertCamera({porch, "Porch", closed}).saved());
  std::vector<WatcherSnapshot> snapshots;
  EXPECT_TRUE(test::eventually(
      [&] {
        snapshots = wait(server->snapshots());
        return snapshots.size() == 1 && snapshots[0].name == "Porch";
      },
      10s, "the reconciliation to replace the cameras", 50ms));
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].name, "Porch") << "the reconciliation waited for the hung stops";
}

}  // namespace
}  // namespace tolly
