/*
 * Drives the alert center end to end with scripted push senders, an in-memory recording channel
 * and a real MQTT publisher. The tests cover event sequences, health relay, event-log records,
 * dead-token cleanup, fallback to the desktop, a broker that is down, ticker reminders, the cap on
 * recent alerts and removed cameras. The fixture builds the center lazily on the first center()
 * call, so a test can set channels and pair devices first. The first test builds its own center
 * per case instead of using the fixture's.
 */
#include "server/alerts/AlertCenter.h"

#include "server/alerts/MqttPublisher.h"
#include "server/storage/Store.h"
#include "support/AsyncTestContext.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tolly {
namespace {

using namespace std::chrono_literals;
using test::AsyncTestContext;

const UUID kNursery = *UUID::parse("00000001-0000-4000-8000-000000000000");
// Two phone ids so a test can script a different push answer for each device.
const UUID kPhoneA = *UUID::parse("0000000A-0000-4000-8000-000000000000");
const UUID kPhoneB = *UUID::parse("0000000B-0000-4000-8000-000000000000");
const WallTime kWallStart = WallTime(std::chrono::seconds(1'800'000'000));

// A sender that answers what the test scripts, per device, and remembers
// every alert it was given.
class ScriptedSender final : public PushSender {
public:
  explicit ScriptedSender(bool configured) : configured_(configured) {}
  bool isConfigured() const override { return configured_; }
  std::string statusText() const override { return "scripted"; }
  // Records the call and runs any whileSending hook mid-send to mimic a change that lands during a
  // push. It then answers only for scripted devices, so an unscripted device is simply absent from
  // the outcomes.
  asio::awaitable<PushOutcomes> send(Alert alert, std::vector<PushTarget> targets) override {
    sent.push_back({alert, targets});
    if (whileSending) whileSending();
    PushOutcomes out;
    for (const auto& t : targets) {
      auto it = answers.find(t.deviceID);
      if (it != answers.end()) out[t.deviceID] = it->second;
    }
    co_return out;
  }

  struct Call {
    Alert alert;
    std::vector<PushTarget> targets;
  };
  std::vector<Call> sent;
  std::map<UUID, PushOutcome> answers;
  std::function<void()> whileSending;

private:
  const bool configured_;
};

class AlertCenterTest : public ::testing::Test {
protected:
  // The phone sender defaults to configured, while the fallback is always unconfigured and stands
  // in for the desktop.
  explicit AlertCenterTest(bool pushConfigured = true) : push(pushConfigured) {}

  AlertCenter& center() {
    // Built once; channels must be set before this first call, because the setup copies them in.
    if (!center_) {
      center_ = std::make_unique<AlertCenter>(AlertCenter::Setup{
          store, push, fallback, std::shared_ptr<TollyClock>(&t.clock, [](TollyClock*) {}),
          [this] { return kWallStart + std::chrono::duration_cast<WallTime::duration>(
                                           std::chrono::duration<double>(t.clock.now() - 1000)); },
          t.context.get_executor(), t.context.get_executor(), AlertPolicy{}, {}, channels});
      t.run(center_->syncCameras({CameraConfig{kNursery, "Nursery", "rtsp://10.0.0.1/live"}}));
    }
    return *center_;
  }
  void handle(WatcherEvent e) { t.run(center().handleNow(std::move(e))); }
  void pair(UUID id, std::optional<std::string> token) {
    DeviceRecord d;
    d.id = id;
    d.name = "Phone";
    d.tokenHash = std::string(64, 'a');
    d.apnsToken = std::move(token);
    // A failed save aborts the test here, though ASSERT only returns from pair itself.
    ASSERT_TRUE(store.addDevice(d).saved());
  }
  // Returns nullopt both for an unknown device and for a device paired without a token.
  std::optional<std::string> tokenOf(UUID id) {
    for (const auto& d : store.devices()) {
      if (d.id == id) return d.apnsToken;
    }
    return std::nullopt;
  }
  // Seconds after the wall clock's start.
  static double wallSeconds(WallTime at) {
    return std::chrono::duration<double>(at - kWallStart).count();
  }
  static WatcherEvent cry(bool crying, EpisodeCause cause, double at) {
    CryState s;
    s.crying = crying;
    s.cause = cause;
    return CryEpisodeChanged{kNursery, at, s};
  }

  AsyncTestContext t;
  test::TempFolder folder;
  Store store{folder.path()};
  ScriptedSender push;
  ScriptedSender fallback{false};
  std::vector<AlertChannel*> channels;  // Set before the first center().
  std::unique_ptr<AlertCenter> center_;
};

// Remembers every alert it is given, and every call in order as a line.
class RecordingChannel final : public AlertChannel {
public:
  void publish(const Alert& alert) override {
    published.push_back(alert);
    calls.push_back("alert " + alert.body);
  }
  void setCameras(const std::vector<CameraConfig>& cameras) override {
    calls.push_back("cameras " + std::to_string(cameras.size()));
  }
  void observe(const WatcherEvent& event) override {
    // Maps each change's numeric value to a word by its position in this table.
    static constexpr const char* kChanges[] = {"none", "started", "refreshed", "ended"};
    if (const auto* episode = std::get_if<CryEpisodeChanged>(&event)) {
      calls.push_back(std::string("cry ") + kChanges[static_cast<int>(episode->cry.change)]);
    } else if (const auto* changed = std::get_if<WatcherStateChanged>(&event)) {
      calls.push_back("state " + std::string(changed->state.code()));
    } else {
      calls.push_back("detector");
    }
  }
  void setHealth(const std::string& health) override { calls.push_back("health " + health); }
  std::optional<std::string> problem() const override { return std::nullopt; }
  std::string statusText() const override { return "recording"; }
  std::vector<Alert> published;
  std::vector<std::string> calls;
};

// The alert center is the one road from the watchers to every channel: each
// event reaches the channels once, before the alerts it raises, and an
// episode alerts once however often it is refreshed.
TEST_F(AlertCenterTest, EventSequencesGiveTheirAlertsAndChannelCalls) {
  using Change = CryState::Change;
  // Every change except ended reports crying.
  const auto episode = [](Change change, EpisodeCause cause, double at) -> WatcherEvent {
    CryState s;
    s.crying = change != Change::ended;
    s.cause = cause;
    s.change = change;
    return CryEpisodeChanged{kNursery, at, s};
  };
  const auto state = [](WatcherState s, double at) -> WatcherEvent { return WatcherStateChanged{kNursery, at, s}; };
  // An event at its time, or (nullopt) the clock moving to that time with the ticker running.
  struct Step {
    std::optional<WatcherEvent> event;
    double at = 0;
  };
  // Each case lists its steps, the alert bodies the desktop should show, and the channel calls
  // expected after the camera list.
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> alerts;  // What the desktop showed.
    std::vector<std::string> calls;   // What the channel was given, after the camera list.
  } cases[] = {
      {"a cry: started, refreshed, ended",
       {{episode(Change::started, EpisodeCause::cry, 1001), 1001},
        {episode(Change::refreshed, EpisodeCause::cry, 1011), 1011},
        {episode(Change::ended, EpisodeCause::cry, 1020), 1020}},
       {"Baby is crying."},
       {"cry started", "alert Baby is crying.", "cry refreshed", "cry ended"}},
      {"talking that turns into crying is one episode",
       {{episode(Change::started, EpisodeCause::voice, 1001), 1001},
        {episode(Change::refreshed, EpisodeCause::cry, 1005), 1005}},
       {"Baby is talking."},
       {"cry started", "alert Baby is talking.", "cry refreshed"}},
      {"a cry heard on is reminded after 120 s",
       {{state(WatcherState::watching(), 1000), 1000},
        {episode(Change::started, EpisodeCause::cry, 1001), 1001},
        {episode(Change::refreshed, EpisodeCause::cry, 1100), 1100},
        {std::nullopt, 1121}},
       {"Baby is crying.", "Still crying."},
       {"state watching", "cry started", "alert Baby is crying.", "cry refreshed", "alert Still crying."}},
      {"a camera unwatched for 300 s is reported down; the detector alone raises nothing",
       {{state(WatcherState::watching(), 1000), 1000},
        {DetectorHealthChanged{kNursery, 1001, DetectorHealth::ok()}, 1001},
        {state(WatcherState::retrying("Camera did not answer", 1010), 1002), 1002},
        {std::nullopt, 1301},
        {std::nullopt, 1302}},
       {"No picture or sound for 5 minutes. Last error: Camera did not answer. Tolly Mac keeps trying."},
       {"state watching", "detector", "state retrying",
        "alert No picture or sound for 5 minutes. Last error: Camera did not answer. Tolly Mac keeps trying."}},
  };
  // Each case gets its own context, store, sender and channel, so no state carries from one case
  // to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncTestContext run;
    test::TempFolder data;
    Store events{data.path()};
    ScriptedSender desktop(false);
    RecordingChannel channel;
    // The wall clock is fixed, the desktop serves as both senders, and no history sink is given.
    AlertCenter center(AlertCenter::Setup{
        events, desktop, desktop, std::shared_ptr<TollyClock>(&run.clock, [](TollyClock*) {}),
        [] { return kWallStart; }, run.context.get_executor(), run.context.get_executor(), AlertPolicy{},
        nullptr, {&channel}});
    run.run(center.syncCameras({CameraConfig{kNursery, "Nursery", "rtsp://10.0.0.1/live"}}));
    // Starts the ticker, so clock-only steps can produce reminders and down reports.
    center.start(1.0);
    for (const auto& step : c.steps) {
      // Moves the clock to the step's time; for a nullopt step only the ticker acts.
      run.advance(step.at - run.clock.now());
      if (step.event) center.enqueue(*step.event);
      run.settle();
    }
    run.run(center.stop());
    std::vector<std::string> shown;
    for (const auto& call : desktop.sent) shown.push_back(call.alert.body);
    EXPECT_EQ(shown, c.alerts);
    // syncCameras always reaches the channel first, as "cameras 1".
    std::vector<std::string> calls = {"cameras 1"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(channel.calls, calls);
  }
}

// The hub's health reaches the channels through the center.
TEST_F(AlertCenterTest, HealthReachesEveryChannel) {
  RecordingChannel first, second;
  channels = {&first, &second};
  // Reported before any event, so each channel sees only the camera list and then the health.
  center().reportHealth("degraded");
  for (const auto* channel : {&first, &second}) {
    EXPECT_EQ(channel->calls, (std::vector<std::string>{"cameras 1", "health degraded"}));
  }
  // center_ is a fixture member and outlives the test body's local channels, so it is reset first.
  center_.reset();  // Before the channels it holds.
}

TEST_F(AlertCenterTest, ATalkingEpisodeIsRecordedUpgradedToACryAndClosed) {
  handle(CryEpisodeChanged::started(kNursery, 1010, EpisodeCause::voice));
  // No device is paired, so the alert goes to the fallback.
  ASSERT_EQ(fallback.sent.size(), 1u);  // No phone: the desktop.
  EXPECT_EQ(fallback.sent[0].alert.body, "Baby is talking.");
  auto events = store.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventRecord::Kind::voice);
  // The start at clock 1010 reads back as 10 s after kWallStart.
  EXPECT_EQ(wallSeconds(events[0].startedAt), 10);
  EXPECT_FALSE(events[0].endedAt);

  handle(cry(true, EpisodeCause::cry, 1020));
  EXPECT_EQ(store.events().at(0).kind, EventRecord::Kind::cry);
  EXPECT_EQ(fallback.sent.size(), 1u);  // The same episode: no new alert.

  // The clock now reads 1010 (wall 10) while the end event says 1025, so the check tells the two
  // times apart.
  t.advance(10);
  handle(cry(false, EpisodeCause::cry, 1025));
  events = store.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].endedAt);
  EXPECT_EQ(wallSeconds(*events[0].endedAt), 25);  // The event's time, not the handling's.
}

TEST_F(AlertCenterTest, ADeadTokenIsRemovedOnlyIfThePhoneStillHoldsIt) {
  pair(kPhoneA, "aaaa");
  pair(kPhoneB, "bbbb");
  // One phone is refused and one is reached. The refused token is cleared and the problem is
  // reported as an expired token, but the desktop is not used because B received the alert.
  push.answers = {{kPhoneA, PushOutcome::invalidToken()}, {kPhoneB, PushOutcome::delivered()}};
  handle(CryEpisodeChanged::started(kNursery, 1001, EpisodeCause::cry));
  ASSERT_EQ(push.sent.size(), 1u);
  EXPECT_EQ(push.sent[0].targets.size(), 2u);
  EXPECT_FALSE(tokenOf(kPhoneA));
  EXPECT_EQ(tokenOf(kPhoneB), "bbbb");
  EXPECT_EQ(center().lastDeliveryProblem(), AlertCenter::kExpiredToken);
  EXPECT_TRUE(fallback.sent.empty());  // Phone B got it.

  // Phone B registers a new token while a push to its old one is answered
  // "invalid": the new token stays.
  push.answers = {{kPhoneB, PushOutcome::invalidToken()}};
  // The token changes between sending and handling the answer, so the "invalid" answer refers to a
  // token B no longer holds.
  push.whileSending = [&] {
    ASSERT_FALSE(store.updateDevice(kPhoneB, [](DeviceRecord& d) { d.apnsToken = "cccc"; }).failed());
  };
  // Ending and restarting the cry makes a new episode, which is needed because refreshing the same
  // episode raises no alert.
  handle(cry(false, EpisodeCause::cry, 1002));
  handle(cry(true, EpisodeCause::cry, 1003));
  EXPECT_EQ(tokenOf(kPhoneB), "cccc");
  EXPECT_EQ(fallback.sent.size(), 1u);  // Nobody got that one: the desktop did.
}

TEST_F(AlertCenterTest, DeliveryFallsBackToTheDesktopWhenNoPhoneIsReached) {
  // No phone holds a token: the desktop only, and an earlier problem stays.
  pair(kPhoneA, std::nullopt);
  push.answers = {};
  handle(WatcherStateChanged{kNursery, 1001, WatcherState::classifierStalled("stuck")});
  EXPECT_TRUE(push.sent.empty());
  EXPECT_EQ(fallback.sent.size(), 1u);

  pair(kPhoneB, "bbbb");
  // A failed push is reported as the problem, and the desktop gets the alert (second fallback).
  push.answers = {{kPhoneB, PushOutcome::failed("HTTP 500")}};
  handle(CryEpisodeChanged::started(kNursery, 1002, EpisodeCause::cry));
  EXPECT_EQ(center().lastDeliveryProblem(), "HTTP 500");
  EXPECT_EQ(fallback.sent.size(), 2u);

  push.answers = {};  // An empty answer counts as nobody reached.
  handle(cry(false, EpisodeCause::cry, 1003));
  handle(cry(true, EpisodeCause::cry, 1004));
  // The empty answer sent the third alert to the desktop and cleared the earlier HTTP 500 problem.
  EXPECT_EQ(fallback.sent.size(), 3u);
  EXPECT_FALSE(center().lastDeliveryProblem());

  push.answers = {{kPhoneB, PushOutcome::delivered()}};
  // Watching re-arms the stall alert, so the second stall alerts again. It reaches B and leaves
  // the desktop count at 3.
  handle(WatcherStateChanged{kNursery, 1005, WatcherState::watching()});
  handle(WatcherStateChanged{kNursery, 1006, WatcherState::classifierStalled("stuck")});
  EXPECT_EQ(fallback.sent.size(), 3u);
  EXPECT_FALSE(center().lastDeliveryProblem());
}

// The home's broker being down holds up nothing: the desktop and the other
// channels get the alert at once, and the center names the broker's problem.
TEST_F(AlertCenterTest, ABrokerThatIsDownLeavesTheOtherDeliveriesAlone) {
  MqttConfig config;
  config.host = "127.0.0.1";
  config.port = 9;  // Nothing listens there.
  MqttPublisher mqtt(config);
  mqtt.start();
  RecordingChannel other;
  channels = {&mqtt, &other};
  handle(CryEpisodeChanged::started(kNursery, 1001, EpisodeCause::cry));
  EXPECT_EQ(fallback.sent.size(), 1u);
  EXPECT_EQ(other.published.size(), 1u);
  const std::string down = "MQTT: cannot reach 127.0.0.1:9 (Connection refused)";
  // The publisher reports the refusal asynchronously; this polls for up to 1000 × 10 ms before
  // checking the center's view.
  for (int i = 0; i < 1000 && mqtt.problem() != down; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(center().lastDeliveryProblem(), down);

  handle(cry(false, EpisodeCause::cry, 1010));
  handle(cry(true, EpisodeCause::cry, 1011));
  EXPECT_EQ(fallback.sent.size(), 2u);
  EXPECT_EQ(other.published.size(), 2u);
  // Reset first, because the center holds the local publisher and channel.
  center_.reset();  // Before the channels it holds.
}

TEST_F(AlertCenterTest, TheTickerRemindsReportsDownAndEndsSilentEpisodesInTheLog) {
  // The ticker runs; events below go through enqueue so they share its queue, and settle runs the
  // queued work.
  center().start(1.0);
  handle(WatcherStateChanged{kNursery, 1000, WatcherState::watching()});
  center().enqueue(CryEpisodeChanged::started(kNursery, 1000, EpisodeCause::cry));
  t.settle();
  ASSERT_EQ(fallback.sent.size(), 1u);
  // 119 s in, no reminder is due; one more second reaches 120 s and the reminder fires.
  t.advance(119);
  EXPECT_EQ(fallback.sent.size(), 1u);
  t.advance(1);
  ASSERT_EQ(fallback.sent.size(), 2u);
  EXPECT_EQ(fallback.sent[1].alert.kind, Alert::Kind::stillCrying);
  EXPECT_EQ(store.events().size(), 1u);  // Reminders are not recorded.

  // Nothing heard since 1000: at the next reminder time the episode ends,
  // and so does its record.
  center().enqueue(WatcherStateChanged{kNursery, 1130, WatcherState::retrying("Camera did not answer", 0)});
  // The clock reaches 1240. The last cry was heard at 1000, 240 s earlier, so the episode ends
  // silently and its record ends at wall 240.
  t.advance(120);
  EXPECT_EQ(fallback.sent.size(), 2u);
  auto events = store.events();
  ASSERT_TRUE(events.at(0).endedAt);
  EXPECT_EQ(wallSeconds(*events[0].endedAt), 240);

  // 1240 + 190 = 1430, which is 300 s after retrying began at 1130, so the camera-down alert fires
  // and is logged as an instant event.
  t.advance(190);  // 300 s after it stopped being watched.
  ASSERT_EQ(fallback.sent.size(), 3u);
  EXPECT_EQ(fallback.sent[2].alert.body,
            "No picture or sound for 5 minutes. Last error: Camera did not answer. Tolly Mac keeps "
            "trying.");
  events = store.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, EventRecord::Kind::cameraDown);
  EXPECT_EQ(events[1].endedAt, events[1].startedAt);
  t.run(center().stop());
}

TEST_F(AlertCenterTest, HistoryKeepsTheNewestFifty) {
  // 30 cry alerts and then 30 stalls, each re-armed by watching, give 60 alerts. Keeping 50 drops
  // the first 10 cries, so the front is the cry at 1000 + 2 × 10 = 1020.
  for (int i = 0; i < 30; ++i) {
    handle(CryEpisodeChanged::started(kNursery, 1000 + 2 * i, EpisodeCause::cry));
    handle(cry(false, EpisodeCause::cry, 1001 + 2 * i));
  }
  for (int i = 0; i < 30; ++i) {
    handle(WatcherStateChanged{kNursery, 2000.0 + i, WatcherState::classifierStalled("x")});
    handle(WatcherStateChanged{kNursery, 2000.0 + i, WatcherState::watching()});
  }
  const auto recent = center().recent();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().kind, Alert::Kind::cry);  // The 11th cry.
  EXPECT_EQ(recent.front().at, 1020);
  EXPECT_EQ(recent.back().kind, Alert::Kind::classifierStalled);
}

// A camera removed while it cries must not cry on in the log for good; one
// removed that way before this hub started ends where it began.
TEST_F(AlertCenterTest, ARemovedCamerasCryEndsWithIt) {
  // The orphan's camera is never synced, and its cry began 30 h before the wall start with no end.
  const UUID gone = *UUID::parse("00000002-0000-4000-8000-000000000000");
  EventRecord orphan;
  orphan.id = UUID::random();
  orphan.cameraID = gone;
  orphan.cameraName = "Old room";
  orphan.kind = EventRecord::Kind::cry;
  orphan.startedAt = kWallStart - std::chrono::hours(30);
  ASSERT_TRUE(store.addEvent(orphan).saved());

  // Handling an event closes the orphan's record at its own start, not at the present time.
  handle(CryEpisodeChanged::started(kNursery, 1000, EpisodeCause::cry));
  auto events = store.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].endedAt, orphan.startedAt) << "the orphan ends at its start";

  // Removing all cameras 30 s in ends the open cry at wall 30 and keeps its kind.
  t.advance(30);
  t.run(center().syncCameras({}));
  events = store.events();
  ASSERT_TRUE(events.back().endedAt) << "still crying after its camera was removed";
  EXPECT_EQ(wallSeconds(*events.back().endedAt), 30);
  EXPECT_EQ(events.back().kind, EventRecord::Kind::cry);
}

}  // namespace
}  // namespace tolly
