#pragma once

// A real server on the test's loop and manual clock, with the camera engine
// swapped for fakes, and the Qt events of the tray pumped beside it: the
// tray's models and views run against it as they would against the hub.

#include "app/tray/AppModel.h"
#include "server/TollyMacServer.h"
#include "server/storage/InMemorySecretStore.h"
#include "support/AsyncTestContext.h"
#include "support/FakeCameraSource.h"
#include "support/FakeCryDetector.h"
#include "support/TempFolder.h"

#include <QCoreApplication>
#include <QSettings>

#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

// Readable failures: QStrings as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace tolly::test {

// Keeps nothing awake: these tests are not about sleep.
class NoSleepInhibitor final : public SleepInhibitor {
public:
  std::unique_ptr<Hold> begin(const std::string&) override { return nullptr; }
};

class TrayFixture : public ::testing::Test {
protected:
  ~TrayFixture() override { stopServer(); }

  ServerConfig config() const {
    ServerConfig c;
    c.port = 0;
    c.bindAddress = "127.0.0.1";
    c.dataDirectory = tmp.path() / "data";
    c.watchNetwork = false;
    c.relay.enabled = false;
    return c;
  }

  TollyMacServer& makeServer(ServerConfig c) {
    TollyMacServer::Dependencies deps;
    deps.context = &t.context;
    deps.clock = std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {});
    deps.locateRelay = [] { return std::nullopt; };
    deps.secrets = secrets;
    deps.secretsName = "memory";
    deps.sourceFactory = sources.factory();
    deps.detectorFactory = detectors.factory();
    deps.inhibitor = std::make_shared<NoSleepInhibitor>();
    deps.desktop = desktop;
    server = std::make_unique<TollyMacServer>(std::move(c), std::move(deps));
    return *server;
  }
  TollyMacServer& makeServer() { return makeServer(config()); }

  AppModel::Setup setup(AutostartEntry::Places places = {}) {
    AppModel::Setup s{.server = server.get(),
                      .constructionError = {},
                      .executor = t.context.get_executor(),
                      .configuredPort = 0,
                      .settings = &settings,
                      .autostart = AutostartEntry(std::move(places)),
                      // Installed but never due: tests refresh by hand.
                      .refreshMilliseconds = 3'600'000};
    return s;
  }

  AppModel& makeModel(AutostartEntry::Places places = {}) {
    model = std::make_unique<AppModel>(setup(std::move(places)));
    QObject::connect(model.get(), &AppModel::changed, [this] { ++updates; });
    return *model;
  }

  // Runs the server's loop and the Qt events until `done`; false after 10 s.
  bool pump(const std::function<bool()>& done) {
    auto work = asio::make_work_guard(t.context);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      t.context.restart();
      t.context.run_one_for(std::chrono::milliseconds(2));
      QCoreApplication::processEvents();
    }
    return true;
  }

  void boot() {
    model->boot();
    ASSERT_TRUE(pump([&] { return model->port() != 0 && model->glance().kind != Glance::Kind::starting; }))
        << "the server did not start";
  }

  // One refresh, to its end.
  void refresh() {
    const int before = updates;
    model->refresh();
    ASSERT_TRUE(pump([&] { return updates > before; })) << "the refresh did not come back";
  }

  // Refreshes until `done` (the server settles changes in its own time, as
  // the 1 s refresh would find); false after 20 s. Bounded by time, not by a
  // count: a refresh can take a millisecond, and a camera's stop far longer
  // on a loaded machine.
  bool refreshUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      refresh();
      if (done()) return true;
    }
    return false;
  }

  void stopServer() {
    if (!server) return;
    model.reset();
    auto stopped = asio::co_spawn(t.context, server->stop(), asio::use_future);
    pump([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    server.reset();
  }

  TempFolder tmp;
  AsyncTestContext t;
  std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
  FakeCameraSources sources;
  FakeCryDetectors detectors;
  std::shared_ptr<DesktopNotifier> desktop;  // Absent: notify-send.
  QSettings settings{QString::fromStdString((tmp.path() / "tray.conf").string()), QSettings::IniFormat};
  std::unique_ptr<TollyMacServer> server;
  std::unique_ptr<AppModel> model;
  int updates = 0;
};

}  // namespace tolly::test
