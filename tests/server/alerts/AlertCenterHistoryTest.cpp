/*
 * Checks that the alert center writes cry episodes and camera outages to a history sink, and when
 * it does so relative to the alerts. A fake desktop keeps every alert it is sent. A recording sink
 * stamps each row with how many alerts had been shown by then, so a test can prove the parent was
 * told first. The fixture builds a center over a temporary store and syncs one camera. Its wall
 * clock turns test-clock seconds into wall time, and each event is run to completion. The last
 * test puts the real history store and writer on a blocked one-thread pool to show the center does
 * not wait for the disk.
 */
#include "server/alerts/AlertCenter.h"

#include "server/history/HistoryStore.h"
#include "server/history/HistoryWriter.h"
#include "server/storage/Store.h"
#include "support/AsyncTestContext.h"
#include "support/TempFolder.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <future>
#include <variant>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using test::AsyncTestContext;

const UUID kNursery = *UUID::parse("00000001-0000-4000-8000-000000000000");
// Fixed wall instant that wall() maps test-clock second 1000 onto.
const WallTime kWallStart = WallTime(std::chrono::seconds(1'800'000'000));

// The desktop: remembers each alert shown.
class ShownAlerts final : public PushSender {
public:
  // The fixture passes this one object as both the push sender and the fallback, so every alert
  // lands in shown.
  bool isConfigured() const override { return false; }
  std::string statusText() const override { return "desktop"; }
  asio::awaitable<PushOutcomes> send(Alert alert, std::vector<PushTarget>) override {
    shown.push_back(alert);
    co_return PushOutcomes{};
  }
  std::vector<Alert> shown;
};

// Remembers each row with how many alerts had been shown when it came.
class RecordedRows final : public HistorySink {
public:
  explicit RecordedRows(const ShownAlerts& desktop) : desktop_(desktop) {}
  // The count is read when the row arrives: a value of 1 means exactly one alert had already gone
  // out.
  void record(HistoryEpisode episode) override { rows.push_back({episode, desktop_.shown.size()}); }
  void record(HistoryOutage outage) override { rows.push_back({outage, desktop_.shown.size()}); }

  struct Row {
    std::variant<HistoryEpisode, HistoryOutage> row;
    std::size_t alertsShownBefore;
  };
  std::vector<Row> rows;
  const HistoryEpisode& episode(std::size_t i) const { return std::get<HistoryEpisode>(rows.at(i).row); }
  const HistoryOutage& outage(std::size_t i) const { return std::get<HistoryOutage>(rows.at(i).row); }

private:
  // Held by reference, so the desktop must outlive this sink.
  const ShownAlerts& desktop_;
};

class AlertCenterHistoryTest : public ::testing::Test {
protected:
  AlertCenter& center(HistorySink& history) {
    // Replaces any earlier center. The clock is wrapped with a no-op deleter because the test
    // context owns it, and the sink is passed by address, so it must outlive the center.
    center_ = std::make_unique<AlertCenter>(AlertCenter::Setup{
        store, desktop, desktop, std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {}),
        [this] { return wall(t.clock.now()); }, t.context.get_executor(), t.context.get_executor(),
        AlertPolicy{}, {}, {}, &history});
    // Syncs the one camera so that events for kNursery belong to a known camera.
    t.run(center_->syncCameras({CameraConfig{kNursery, "Nursery", "rtsp://10.0.0.1/live"}}));
    return *center_;
  }
  void handle(WatcherEvent e) { t.run(center_->handleNow(std::move(e))); }
  static WallTime wall(double at) {
    // Offsets from second 1000: wall(1010) is kWallStart plus 10 s.
    return kWallStart + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(at - 1000));
  }
  static WatcherEvent cry(bool crying, EpisodeCause cause, double at, float confidence = 0) {
    CryState s;
    s.crying = crying;
    s.cause = cause;
    s.qualifyingConfidence = confidence;
    return CryEpisodeChanged{kNursery, at, s};
  }
  static WatcherEvent state(WatcherState::Kind kind, double at, std::string reason = "") {
    WatcherState s;
    s.kind = kind;
    s.reason = std::move(reason);
    return WatcherStateChanged{kNursery, at, s};
  }

  AsyncTestContext t;
  test::TempFolder folder;
  Store store{folder.path()};
  ShownAlerts desktop;
  std::unique_ptr<AlertCenter> center_;
};

TEST_F(AlertCenterHistoryTest, AnEpisodeIsWrittenAfterItsAlertThenUpgradedAndEndedWithItsPeak) {
  RecordedRows rows(desktop);
  center(rows);
  // A start followed by a refresh carrying confidence 0.6 must give exactly one row.
  handle(CryEpisodeChanged::started(kNursery, 1010, EpisodeCause::voice));
  handle(cry(true, EpisodeCause::voice, 1011, 0.6f));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].alertsShownBefore, 1u);  // The parent was told first.
  EXPECT_EQ(rows.episode(0).id, store.events().at(0).id);  // The event log's record, by the same id.
  EXPECT_EQ(rows.episode(0).kind, HistoryEpisode::Kind::voice);
  EXPECT_EQ(rows.episode(0).startedAt, wall(1010));
  EXPECT_FALSE(rows.episode(0).endedAt);

  // Switching the cause to cry adds one upgrade row; the second refresh at 0.7 adds none.
  handle(cry(true, EpisodeCause::cry, 1020, 0.9f));
  handle(cry(true, EpisodeCause::cry, 1030, 0.7f));
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.episode(1).kind, HistoryEpisode::Kind::cry);

  handle(cry(false, EpisodeCause::cry, 1040));
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.episode(2).id, rows.episode(0).id);
  EXPECT_EQ(rows.episode(2).endedAt, wall(1040));
  // The peak is the highest confidence seen (0.9), not the last one (0.7).
  EXPECT_FLOAT_EQ(rows.episode(2).peakConfidence, 0.9f);
}

TEST_F(AlertCenterHistoryTest, AnEpisodeThePolicyLetsExpireEndsInTheHistoryToo) {
  RecordedRows rows(desktop);
  center(rows);
  handle(CryEpisodeChanged::started(kNursery, 1000, EpisodeCause::cry));
  // The clock starts at 1000, so 121 s of silence puts the tick at 1121. By then the policy has
  // let the episode lapse, and the end is stamped with the tick's time.
  t.advance(121);
  t.run(center_->tickNow());
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.episode(1).endedAt, wall(1121));
}

TEST_F(AlertCenterHistoryTest, AnOutageOpensWithTheCameraDownAlertAndEndsWhenWatchedAgain) {
  RecordedRows rows(desktop);
  center(rows);
  handle(state(WatcherState::Kind::watching, 1000));
  handle(state(WatcherState::Kind::retrying, 1010, "Camera did not answer"));
  // Retrying for 5 s and then watching again writes nothing.
  handle(state(WatcherState::Kind::watching, 1015));  // A reconnect is no outage.
  EXPECT_TRUE(rows.rows.empty());

  handle(state(WatcherState::Kind::retrying, 1100, "Camera did not answer"));
  // The clock moves to 1400, which is 300 s after retrying began at 1100: the down alert fires,
  // then the outage row opens at wall(1100).
  t.advance(400);
  t.run(center_->tickNow());
  ASSERT_EQ(desktop.shown.size(), 1u);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0].alertsShownBefore, 1u);
  EXPECT_EQ(rows.outage(0), (HistoryOutage{kNursery, "Nursery", wall(1100), std::nullopt, "Camera did not answer"}));

  // Watching again closes the outage with the same start and an end at wall(1450).
  handle(state(WatcherState::Kind::watching, 1450));
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.outage(1).startedAt, wall(1100));
  EXPECT_EQ(rows.outage(1).endedAt, wall(1450));
}

// The disk may be slow (a full journal, a failing card): the alert goes out
// and the center moves on while the row waits for it.
TEST_F(AlertCenterHistoryTest, AStuckDiskNeverHoldsUpAnAlert) {
  HistoryStore history(folder.path(), [] { return kWallStart; });
  // A single disk thread whose first job blocks until the promise is set, so every write queued
  // behind it waits.
  asio::thread_pool disk(1);
  std::promise<void> unblock;
  asio::post(disk, [wait = unblock.get_future().share()] { wait.wait(); });
  HistoryWriter writer(history, disk.get_executor());
  center(writer);

  handle(CryEpisodeChanged::started(kNursery, 1010, EpisodeCause::cry));
  handle(cry(false, EpisodeCause::cry, 1020));
  handle(CryEpisodeChanged::started(kNursery, 1030, EpisodeCause::cry));
  // Both starts were alerted while nothing had reached the history store.
  EXPECT_EQ(desktop.shown.size(), 2u);
  EXPECT_TRUE(history.episodes(kWallStart, kWallStart + 1h).empty());

  unblock.set_value();
  std::promise<void> drained;
  // The drain is queued on the now-unblocked disk pool. Its completion handler ignores any
  // exception and just signals the promise.
  asio::co_spawn(disk, writer.drain(), [&](std::exception_ptr) { drained.set_value(); });
  // The wait is bounded at 10 s so a writer that never catches up fails the test instead of
  // hanging it.
  ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready) << "the writer never caught up";
  const auto written = history.episodes(kWallStart, kWallStart + 1h);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].endedAt, wall(1020));
  // The second episode was never ended, so its row stays open.
  EXPECT_FALSE(written[1].endedAt);
  // Joins the pool before the writer and the history it uses are destroyed.
  disk.join();
}

}  // namespace
}  // namespace tolly
