#include "server/TollyMacServer.h"
#include "server/storage/InMemorySecretStore.h"
#include "server/storage/Store.h"
#include "support/AsyncTestContext.h"
#include "support/RunUntil.h"
#include "support/FakeCameraSource.h"
#include "support/FakeCryDetector.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace tolly {
namespace {

using namespace std::chrono;

// The server with the engine swapped for nothing: these tests are about its
// own bookkeeping, on a manual calendar.
class TollyMacServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ServerConfig config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    config.dataDirectory = tmp.path();
    config.watchNetwork = false;
    TollyMacServer::Dependencies deps;
    deps.context = &t.context;
    deps.clock = std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {});
    deps.secrets = std::make_shared<InMemorySecretStore>();
    deps.secretsName = "memory";
    deps.wallNow = [this] { return wall; };
    deps.classifiers = SoundClassifierFactory::unavailable("none");
    server = std::make_unique<TollyMacServer>(config, std::move(deps));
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
  ServerConfig config;
  config.dataDirectory = tmp.path();
  config.watchNetwork = false;
  TollyMacServer::Dependencies deps;
  deps.context = &t.context;
  deps.clock = std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {});
  deps.secrets = std::make_shared<InMemorySecretStore>();
  deps.secretsName = "memory";
  deps.classifiers = SoundClassifierFactory::unavailable("none");
  deps.sourceFactory = sources.factory();
  deps.detectorFactory = detectors.factory();
  deps.inhibitor = std::make_shared<NoSleepInhibitor>();
  TollyMacServer server(config, std::move(deps));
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

}  // namespace
}  // namespace tolly
