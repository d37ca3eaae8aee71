/*
 * Tests Supervisor, which keeps one CameraWatcher per camera across reconcile calls and reports
 * their snapshots in list order. Repeating a list or renaming a camera keeps its watcher, changing
 * a connection field starts a fresh one, and switching to and from the relay keeps the watcher and
 * its cry. Removed cameras end their cry before they stop, a network hint relaunches waiting
 * watchers, and stopAll is final even for a reconciliation it interrupts. One test runs the real
 * thread pool and system clock, and one checks what the fingerprint covers.
 */
#include "server/watch/Supervisor.h"

#include "core/model/EventLoop.h"
#include "core/model/SystemClock.h"
#include "server/watch/HeldCameraSource.h"
#include "support/UnavailableCryDetector.h"
#include "support/AsyncTestContext.h"
#include "support/FakeCameraSource.h"
#include "support/FakeCryDetector.h"
#include "support/WatchPrinters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace tolly {
namespace {

using test::AsyncTestContext;
using test::FakeCameraSources;
using test::FakeCryDetectors;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Watched = Supervisor::WatchedCamera;

// Camera number n: "0000000n-..." with a name, an address and a login.
Watched cam(int n, std::string name, std::optional<std::string> password = std::string("pw")) {
  // 36 characters for the UUID text plus the terminating null.
  char id[37];
  // %08d pads n to eight digits, so n = 1 gives 00000001 at the front; the address ends in
  // 10.0.0.n.
  std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", n);
  return {CameraConfig{*UUID::parse(id), std::move(name), "rtsp://10.0.0." + std::to_string(n) + "/live",
                       "admin"},
          std::move(password)};
}

class SupervisorTest : public ::testing::Test {
protected:
  // Stopping every watcher here leaves none running on the clock and fakes this fixture owns.
  ~SupervisorTest() override { t.run(supervisor.stopAll()); }

  void reconcile(std::vector<Watched> cameras) { t.run(supervisor.reconcile(std::move(cameras))); }

  std::vector<std::string> names() {
    std::vector<std::string> got;
    for (const auto& s : t.run(supervisor.snapshots())) got.push_back(s.name);
    return got;
  }
  WatcherSnapshot only() {
    const auto all = t.run(supervisor.snapshots());
    EXPECT_EQ(all.size(), 1u);
    return all.at(0);
  }
  // Sources still running, by camera name.
  std::vector<std::string> running() const {
    std::vector<std::string> got;
    // The recorded sources include stopped ones, so only those still running are kept, in the
    // order they were made.
    for (const auto& s : sources.made) {
      if (!s->stopped) got.push_back(s->camera.name);
    }
    return got;
  }

  AsyncTestContext t;
  FakeCameraSources sources;
  FakeCryDetectors detectors;
  std::vector<WatcherEvent> events;
  // The supervisor is declared last so the context, fakes and event list it refers to are built
  // before it.
  Supervisor supervisor{t.context.get_executor(),
                        CameraWatcher::Setup{sources.factory(), detectors.factory(),
                                             std::shared_ptr<TollyClock>(std::shared_ptr<void>(), &t.clock),
                                             WatcherTuning{},
                                             [this](const WatcherEvent& e) { events.push_back(e); }}};
};

// An identical second list must make no source and emit no event.
TEST_F(SupervisorTest, SameListTwiceCreatesNothingAndSaysNothing) {
  reconcile({cam(1, "Nursery"), cam(2, "Hall")});
  const auto eventsBefore = events.size();
  reconcile({cam(1, "Nursery"), cam(2, "Hall")});
  EXPECT_EQ(sources.count(), 2);
  EXPECT_THAT(running(), ElementsAre("Nursery", "Hall"));
  EXPECT_EQ(events.size(), eventsBefore);
}

TEST_F(SupervisorTest, RenameKeepsTheWatcherAndItsHistory) {
  reconcile({cam(1, "Nursery")});
  // With no live report, the 45 s hang timeout replaces the source once, making sourceRestarts 1.
  t.advance(45);  // One replacement: the count must survive the rename.
  const auto eventsBefore = events.size();
  reconcile({cam(1, "Baby room")});
  EXPECT_EQ(sources.count(), 1);
  EXPECT_EQ(events.size(), eventsBefore);
  const auto s = only();
  EXPECT_EQ(s.name, "Baby room");
  EXPECT_EQ(s.sourceRestarts, 1);
  EXPECT_EQ(s.state.code(), "retrying");
}

// Each case uses a new camera number, and a changed password, address, user or substream yields a
// new source on a fresh watcher, whose restart count is back to zero.
TEST_F(SupervisorTest, ConnectionChangesStartAFreshWatcher) {
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::function<void(Watched&)> change;
  } cases[] = {
      {"password", "pw", [](Watched& w) { w.password = "new"; }},
      {"password becomes readable", std::nullopt, [](Watched& w) { w.password = "pw"; }},
      {"address", "pw", [](Watched& w) { w.camera.url = "rtsp://10.0.0.99/live"; }},
      {"user", "pw", [](Watched& w) { w.camera.username = "viewer"; }},
      {"substream", "pw", [](Watched& w) { w.camera.substreamURL = "rtsp://10.0.0.1/sub"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched camera = cam(++n, c.name, c.before);
    reconcile({camera});
    // One replacement first, so a count of zero afterwards shows the watcher itself was replaced.
    t.advance(45);
    const int made = sources.count();
    c.change(camera);
    reconcile({camera});
    ASSERT_EQ(sources.count(), made + 1);
    EXPECT_THAT(running(), ElementsAre(c.name));
    EXPECT_EQ(sources.latest().password, camera.password);
    EXPECT_EQ(sources.latest().camera, camera.camera);
    // A kept watcher would still show the earlier replacement here.
    EXPECT_EQ(only().sourceRestarts, 0);
  }
}

// The same camera read through the relay, then directly again: its watcher
// stays, on a new source each time, and the cry under way is not ended.
TEST_F(SupervisorTest, SwitchingBetweenRelayAndCameraKeepsTheWatcher) {
  // The relay entry differs in address, user and password and keeps the direct configuration in
  // stored.
  const Watched direct = cam(1, "Nursery");
  Watched viaRelay = direct;
  viaRelay.camera.url = "rtsp://127.0.0.1:8096/00000001-0000-4000-8000-000000000000";
  viaRelay.camera.username = "tollymac";
  viaRelay.password = "inner";
  viaRelay.stored = direct.camera;
  reconcile({direct});
  // A 45 s hang plus the 2 s back-off leaves the second source running at 47 s, which is then made
  // live and crying.
  t.advance(47);  // One replacement, relaunched: the count must survive the switches.
  sources.latest().states.publish(ConnectionState{ConnectionState::Kind::live, {}, 0});
  detectors.latest().report(true);
  t.settle();
  const auto eventsBefore = events.size();

  reconcile({viaRelay});
  EXPECT_EQ(sources.latest().camera, viaRelay.camera);
  reconcile({direct});
  EXPECT_EQ(sources.latest().camera, direct.camera);
  EXPECT_THAT(running(), ElementsAre("Nursery"));
  const auto s = only();
  EXPECT_TRUE(s.crying);
  EXPECT_EQ(s.sourceRestarts, 1);
  // Any cry event after the switches means the episode was ended or started again.
  for (std::size_t i = eventsBefore; i < events.size(); ++i) {
    EXPECT_FALSE(std::holds_alternative<CryEpisodeChanged>(events[i])) << "the cry was ended or restarted by a switch";
  }
}

TEST_F(SupervisorTest, RemovedCamerasStopAndCryingEndsBeforeTheyGo) {
  reconcile({cam(1, "Nursery"), cam(2, "Hall")});
  // made[0] is Nursery's detector, made first because the list is reconciled in order.
  detectors.made[0]->report(true);
  t.settle();
  reconcile({cam(2, "Hall")});
  EXPECT_THAT(running(), ElementsAre("Hall"));
  // The removed camera's last word is the end of its cry.
  ASSERT_TRUE(std::holds_alternative<CryEpisodeChanged>(events.back()));
  EXPECT_EQ(std::get<CryEpisodeChanged>(events.back()).cry.change, CryState::Change::ended);
  EXPECT_THAT(names(), ElementsAre("Hall"));
  reconcile({});
  EXPECT_THAT(running(), IsEmpty());
  EXPECT_THAT(names(), IsEmpty());
}

// Snapshots follow the order of the latest list, not the order the watchers were created.
TEST_F(SupervisorTest, SnapshotsFollowTheLastReconciliationOrder) {
  reconcile({cam(2, "B"), cam(1, "A"), cam(3, "C")});
  EXPECT_THAT(names(), ElementsAre("B", "A", "C"));
  reconcile({cam(3, "C"), cam(1, "A")});
  EXPECT_THAT(names(), ElementsAre("C", "A"));
}

TEST_F(SupervisorTest, NetworkBackRelaunchesEveryWaitingWatcher) {
  reconcile({cam(1, "A"), cam(2, "B")});
  // At 45 s both sources hang; the hint relaunches both without waiting for the back-off, so four
  // sources exist.
  t.advance(45);  // Both replaced, relaunching in 2 s.
  t.run(supervisor.networkBecameAvailable());
  EXPECT_EQ(sources.count(), 4);
  EXPECT_THAT(running(), ElementsAre("A", "B"));
}

TEST_F(SupervisorTest, AReconciliationCaughtByStopAllStartsNothingAfterIt) {
  reconcile({cam(1, "Nursery")});
  // The reconciliation suspends while the old watcher stops; stopAll runs then.
  bool reconciled = false;
  // The new password forces the old watcher to stop, which suspends the reconciliation; the
  // spawned stopAll runs in that gap, and the handler records that the reconciliation finished
  // either way.
  asio::co_spawn(t.context, supervisor.reconcile({cam(1, "Nursery", "new"), cam(2, "Hall")}),
                 [&](std::exception_ptr) { reconciled = true; });
  asio::co_spawn(t.context, supervisor.stopAll(), asio::detached);
  t.settle();
  ASSERT_TRUE(reconciled);
  EXPECT_THAT(running(), IsEmpty());
  EXPECT_THAT(names(), IsEmpty());
  // Once stopped, the supervisor makes no sources for a new list.
  reconcile({cam(3, "Porch")});
  EXPECT_THAT(running(), IsEmpty()) << "a stopped supervisor takes no more work";
}

TEST_F(SupervisorTest, StopAllStopsEveryWatcher) {
  reconcile({cam(1, "A"), cam(2, "B")});
  t.run(supervisor.stopAll());
  EXPECT_THAT(running(), IsEmpty());
  EXPECT_THAT(names(), IsEmpty());
  // No watcher relaunches after stopAll, even 600 s later.
  t.advance(600);
  EXPECT_EQ(sources.count(), 2);
}

// The real arrangement: a thread pool, the system clock, a strand per
// watcher and one for the supervisor, operations awaited from outside.
TEST(SupervisorOnThreadsTest, WatchersReportFromTheirStrandsAndStopCleanly) {
  // Two threads, so callbacks from different watcher strands can run at the same time; the event
  // callback takes the mutex for that reason.
  EventLoop loop(2);
  std::mutex mutex;
  std::condition_variable changed;
  int retrying = 0;
  Supervisor supervisor(
      loop.executor(),
      CameraWatcher::Setup{
          [](const CameraConfig&, const std::optional<std::string>&) {
            return std::make_shared<HeldCameraSource>("Camera engine not in this build", 60);
          },
          [](const CameraConfig&) { return std::make_shared<UnavailableCryDetector>(); },
          std::make_shared<SystemClock>(loop.executor()), WatcherTuning{},
          [&](const WatcherEvent& e) {
            std::lock_guard lock(mutex);
            const auto* stateChange = std::get_if<WatcherStateChanged>(&e);
            if (stateChange && stateChange->state.kind == WatcherState::Kind::retrying) retrying += 1;
            changed.notify_all();
          }});
  // Waits up to 10 s for an operation run on the pool, then get() rethrows anything it threw.
  const auto wait = [](std::future<void> done, const char* what) {
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << what << " did not finish";
    done.get();
  };
  wait(asio::co_spawn(loop.context(), supervisor.reconcile({cam(1, "A"), cam(2, "B"), cam(3, "C")}),
                      asio::use_future),
       "reconcile");
  {
    std::unique_lock lock(mutex);
    // Each held source reports retrying, so three watchers give three retrying changes.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return retrying == 3; }))
        << "only " << retrying << " watchers reported";
  }
  auto snapshots = asio::co_spawn(loop.context(), supervisor.snapshots(), asio::use_future);
  ASSERT_EQ(snapshots.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<std::string> summaries;
  for (const auto& s : snapshots.get()) summaries.push_back(s.name + " " + std::string(s.state.code()));
  EXPECT_THAT(summaries, ElementsAre("A retrying", "B retrying", "C retrying"));
  wait(asio::co_spawn(loop.context(), supervisor.stopAll(), asio::use_future), "stopAll");
}

// The fingerprint covers the address, the login, the substream and the password but not the name.
TEST(SupervisorFingerprintTest, HashesAddressLoginAndSubstreamButNotTheName) {
  CameraConfig camera{UUID(), "Nursery", "rtsp://10.0.0.9/live", "admin"};
  // A fixed expected digest, so any change in what is hashed or how shows up here.
  EXPECT_EQ(Supervisor::fingerprint(camera, "pw"),
            "c5e0b7b917eaf8d13697587982c5870824fb8c37ad64277566e4b3e9cbf073d3");
  CameraConfig renamed = camera;
  renamed.name = "Hall";
  EXPECT_EQ(Supervisor::fingerprint(renamed, "pw"), Supervisor::fingerprint(camera, "pw"));
  // The separator keeps fields apart: a user "ad" with password "minpw" is
  // another login than "admin"/"pw".
  CameraConfig shifted = camera;
  shifted.username = "ad";
  EXPECT_NE(Supervisor::fingerprint(shifted, "minpw"), Supervisor::fingerprint(camera, "pw"));
  // An absent password fingerprints differently from a present one.
  EXPECT_NE(Supervisor::fingerprint(camera, std::nullopt), Supervisor::fingerprint(camera, "pw"));
}

}  // namespace
}  // namespace tolly
