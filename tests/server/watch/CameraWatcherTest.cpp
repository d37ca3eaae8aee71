/*
 * Exercises CameraWatcher against recording fake sources and cry detectors on a simulated clock,
 * moving time and publishing reports by hand, then checking the watcher's state, snapshot and
 * emitted events. Each start() builds a fresh watcher whose factories record every source and
 * detector made, so a test reaches the newest through source() and detector() or an earlier one
 * through the recorded lists. Every helper that publishes a report settles the context, so the
 * watcher's reaction is visible before the next check. The cases cover hang and silence timeouts
 * with a doubling back-off, cry episode forwarding and its grace, source switches, network hints,
 * stop, password scrubbing and address filtering.
 */
#include "server/watch/CameraWatcher.h"
#include "server/watch/HeldCameraSource.h"
#include "support/UnavailableCryDetector.h"
#include "support/AsyncTestContext.h"
#include "support/FakeCameraSource.h"
#include "support/FakeCryDetector.h"
#include "support/WatchPrinters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolly {
namespace {

using test::AsyncTestContext;
using test::FakeCameraSource;
using test::FakeCameraSources;
using test::FakeCryDetector;
using test::FakeCryDetectors;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// kConnecting is a default ConnectionState, used here as the connecting report; kLive is a live
// report with an empty reason and zero.
const ConnectionState kConnecting{};
const ConnectionState kLive{ConnectionState::Kind::live, {}, 0};

class CameraWatcherTest : public ::testing::Test {
protected:
  // Stopping here runs the watcher's stop coroutine to completion, so no watcher is left running
  // on the clock and factories this fixture owns.
  ~CameraWatcherTest() override { stop(); }

  // A fresh watcher for camera "Front", launched now.
  void start(std::optional<std::string> password = std::string("s3cret"),
             CameraSourceFactory makeSource = {}, CryDetectorFactory makeDetector = {}) {
    // start() is called again by the case loops, so the previous watcher is stopped and the
    // recorded fakes and events are cleared; counts, made[0] and latest() then refer only to this
    // start.
    stop();
    sources.made.clear();
    detectors.made.clear();
    events.clear();
    // The address comes from the url member, which the address test overwrites before each start.
    CameraConfig camera{*UUID::parse("6F1C1A2E-0000-4000-8000-00000000F00D"), "Front", url,
                        "admin"};
    // Empty factories fall back to the recording fakes. The clock pointer uses the aliasing
    // constructor with an empty owner, so it points at t.clock without owning or deleting it.
    CameraWatcher::Setup setup{makeSource ? makeSource : sources.factory(),
                               makeDetector ? makeDetector : detectors.factory(),
                               std::shared_ptr<TollyClock>(std::shared_ptr<void>(), &t.clock),
                               WatcherTuning{},
                               [this](const WatcherEvent& e) { events.push_back(e); }};
    // launchedAt is the clock reading every timeout in the tests is measured from.
    watcher = CameraWatcher::create(t.context.get_executor(), camera, std::move(password), setup);
    launchedAt = now();
    // The start coroutine runs to completion here, so the first source, if the address is
    // accepted, exists when start() returns.
    t.run(watcher->start());
  }

  void stop() {
    // The watcher is null before the first start and after a stop, and reset makes a second stop
    // do nothing.
    if (watcher) t.run(watcher->stop());
    watcher.reset();
  }

  double now() const { return t.clock.now(); }
  void advance(double seconds) { t.advance(seconds); }
  // Moves to an absolute clock reading by advancing the difference from now.
  void advanceTo(double at) { t.advance(at - now()); }
  // Seconds pass one by one, with a chunk of audio every 20 s when `hearing`.
  void play(int seconds, bool hearing) {
    for (int i = 0; i < seconds; ++i) {
      advance(1);
      // A chunk goes out when the truncated clock reading is a multiple of 20, so while hearing no
      // more than 20 s pass between chunks, well inside the 60 s silence limit.
      if (hearing && static_cast<long>(now()) % 20 == 0) source().deliverAudio(now());
    }
  }

  // Both return the most recently made fake, so after a replacement they refer to the new one;
  // tests that need the first keep made[0] or a saved pointer.
  FakeCameraSource& source() { return sources.latest(); }
  FakeCryDetector& detector() { return detectors.latest(); }
  // Publishing and then settling lets the watcher handle the report before the test checks
  // anything.
  void report(const ConnectionState& s) {
    source().states.publish(s);
    t.settle();
  }
  void hear(AudioHealth::Kind kind) {
    source().audio.publish(AudioHealth{kind, {}});
    t.settle();
  }
  void cry(bool on, EpisodeCause cause = EpisodeCause::cry) {
    detector().report(on, cause);
    t.settle();
  }
  void health(DetectorHealth h) {
    detector().healths.publish(std::move(h));
    t.settle();
  }

  // Each call runs the watcher's snapshot coroutine afresh, so values reflect the clock at the
  // moment of the call.
  WatcherSnapshot snapshot() { return t.run(watcher->snapshot()); }
  WatcherState state() { return snapshot().state; }
  template <typename Event>
  std::vector<Event> eventsOf() const {
    std::vector<Event> got;
    for (const auto& e : events) {
      if (const auto* event = std::get_if<Event>(&e)) got.push_back(*event);
    }
    return got;
  }
  std::vector<CryEpisodeChanged> cries() const { return eventsOf<CryEpisodeChanged>(); }
  // How the watcher hands on a report of the fake detector's, made at `at`.
  CryEpisodeChanged episode(CryState::Change change, bool crying, std::optional<double> lastCry, float confidence,
                            EpisodeCause cause, double startedAt, double at) const {
    // The same confidence fills two positions of CryState, so expectations built here assume both
    // carry the detector's value.
    return {watcher->cameraID(), at, CryState{crying, lastCry, confidence, cause, confidence, change, startedAt}};
  }

  std::string url = "rtsp://10.0.0.9/live";
  AsyncTestContext t;
  FakeCameraSources sources;
  FakeCryDetectors detectors;
  std::vector<WatcherEvent> events;
  std::shared_ptr<CameraWatcher> watcher;
  double launchedAt = 0;
};

// Matches on the change kind and time only, ignoring the other CryState fields.
MATCHER_P2(CryEvent, change, at, "") { return arg.cry.change == change && arg.at == at; }

// Each round the source survives to 44 s, is stopped at 45 s and is replaced exactly one delay
// later; the delay doubles from 2 to 32 and then holds at 60. Example, third round: launched at L,
// stopped at L+45, retrying until L+53, new source at L+53.
TEST_F(CameraWatcherTest, HungSourceIsReplacedAfter45SecondsWithDoublingBackoff) {
  start();
  double launch = launchedAt;
  for (double delay : {2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE(delay);
    const int made = sources.count();
    advanceTo(launch + 44);
    EXPECT_FALSE(source().stopped);
    EXPECT_EQ(state(), WatcherState::connecting());
    advance(1);
    EXPECT_TRUE(source().stopped);
    EXPECT_EQ(state(), WatcherState::retrying("Camera did not answer in 45 s", launch + 45 + delay));
    advance(delay - 1);
    EXPECT_EQ(sources.count(), made);
    advance(1);
    ASSERT_EQ(sources.count(), made + 1);
    EXPECT_EQ(source().starts, 1);
    EXPECT_EQ(state(), WatcherState::connecting());
    // The next hang timer counts from the relaunch, not from the first launch.
    launch = now();
  }
  // Seven rounds, seven replacements, and the last error keeps the hang reason.
  EXPECT_EQ(snapshot().sourceRestarts, 7);
  EXPECT_EQ(snapshot().lastError, "Camera did not answer in 45 s");
}

// A second connecting report leaves the 45 s timer running, so replacement still comes at 45 s;
// going live at 30 s resets it and the following connecting report starts a new 45 s, so
// replacement comes at 30 + 45 = 75 s.
TEST_F(CameraWatcherTest, RepeatedConnectingKeepsTheHangTimerWhileGoingLiveResetsIt) {
  const struct {
    const char* name;
    std::vector<ConnectionState> at30;
    double replacedAfter;
  } cases[] = {
      {"connecting again", {kConnecting, kConnecting}, 45},
      {"live, then connecting", {kLive, kConnecting}, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    advance(30);
    for (const auto& s : c.at30) report(s);
    // The times are taken from this case's own launch, since each start resets launchedAt.
    advanceTo(launchedAt + c.replacedAfter - 1);
    EXPECT_FALSE(source().stopped);
    advance(1);
    EXPECT_TRUE(source().stopped);
  }
}

// A live source whose audio is ok but delivers no chunks is replaced after 60 s of silence; chunks
// every 20 s keep it, and a noTrack report turns the silence check off. Each case plays 59 s and
// then 541 more, 600 s in all.
TEST_F(CameraWatcherTest, LiveSourceWithoutAudioIsReplacedUnlessItHasNoTrack) {
  const struct {
    const char* name;
    AudioHealth::Kind audio;
    bool hearing;
    bool replaced;
  } cases[] = {
      {"no chunks", AudioHealth::Kind::ok, false, true},
      {"chunks flowing", AudioHealth::Kind::ok, true, false},
      {"no audio track", AudioHealth::Kind::noTrack, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    report(kLive);
    hear(c.audio);
    play(59, c.hearing);
    // made[0] is used because a replacement would move latest() to the new source.
    EXPECT_FALSE(sources.made[0]->stopped);
    play(541, c.hearing);
    EXPECT_EQ(sources.made[0]->stopped, c.replaced);
    // Index 0 is the watching change from going live; index 1 is the retrying change, whose next
    // try is 60 s of silence plus the first 2 s back-off after launch.
    if (c.replaced) {
      // After "watching": the replacement, relaunching 2 s later.
      EXPECT_EQ(eventsOf<WatcherStateChanged>().at(1).state, WatcherState::retrying("No audio for 60 s", launchedAt + 62));
    }
  }
  // The last case: a camera without a microphone, never classified.
  EXPECT_EQ(snapshot().summary(now()), "Front: no audio track");
}

// Chunks are fed to the detector as they arrive, and the snapshot dates the last frame from the
// last chunk unless the source reports a later time itself.
TEST_F(CameraWatcherTest, AudioChunksReachTheDetectorAndDateTheSnapshot) {
  start();
  report(kLive);
  advance(7);
  source().deliverAudio(now());
  source().deliverAudio(now());
  // Two chunks delivered at the same moment count as two feeds.
  EXPECT_EQ(detector().fed, 2);
  advance(3);
  // The snapshot is taken at +10 but shows +7, the time of the last chunk, not the current time.
  EXPECT_EQ(snapshot().lastFrameAt, launchedAt + 7);
  source().frameAt = launchedAt + 9;  // A source that knows better is believed.
  EXPECT_EQ(snapshot().lastFrameAt, launchedAt + 9);
}

// Detector health is reported first and the source second, both at 3 s. Under a live source a
// stalled detector yields classifierStalled, while a restarting one still counts as watching.
TEST_F(CameraWatcherTest, StateFollowsTheSourceAndTheDetector) {
  const struct {
    const char* name;
    ConnectionState source;
    DetectorHealth detector;
    WatcherState want;  // A retrying nextAt counts from the report.
    std::optional<std::string> lastError;
  } cases[] = {
      {"connecting", kConnecting, DetectorHealth::ok(), WatcherState::connecting(), std::nullopt},
      {"live", kLive, DetectorHealth::restarting(), WatcherState::watching(), std::nullopt},
      {"live, stalled", kLive, DetectorHealth::stalled("no results"),
       WatcherState::classifierStalled("no results"), "Cry detection stalled: no results"},
      {"needs login", {ConnectionState::Kind::needsLogin, {}, 0}, DetectorHealth::ok(), WatcherState::needsLogin(),
       "Camera rejected the login"},
      {"retrying", ConnectionState::retrying("Connection refused", 5), DetectorHealth::ok(),
       WatcherState::retrying("Connection refused", 5), "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    advance(3);
    health(c.detector);
    report(c.source);
    WatcherState want = c.want;
    // Example: reported at launchedAt+3 with 5, the expected next try is launchedAt+8.
    if (want.kind == WatcherState::Kind::retrying) want.nextAt += now();
    EXPECT_EQ(state(), want);
    EXPECT_EQ(snapshot().lastError, c.lastError);
    // The connecting case only repeats the initial state, so its last event is not checked.
    if (want != WatcherState::connecting()) {
      EXPECT_EQ(events.back(), WatcherEvent(WatcherStateChanged{watcher->cameraID(), now(), want}));
    }
  }
  // Events are cleared at each start, so this sees only the last case, whose single ok health
  // report yields exactly one DetectorHealthChanged.
  EXPECT_THAT(eventsOf<DetectorHealthChanged>(),
              ElementsAre(DetectorHealthChanged{watcher->cameraID(), now(), DetectorHealth::ok()}));
}

// Every occurrence of the password in a reason is replaced by asterisks; an empty or absent
// password leaves the reason as it is.
TEST_F(CameraWatcherTest, CameraPasswordIsScrubbedFromErrorsAndReasons) {
  const struct {
    std::optional<std::string> password;
    std::string reason;
    std::string want;
  } cases[] = {
      {"s3cret", "login s3cret refused", "login *** refused"},
      {"", "login s3cret refused", "login s3cret refused"},
      {std::nullopt, "login s3cret refused", "login s3cret refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.value_or("(none)"));
    start(c.password);
    report(ConnectionState::retrying(c.reason, 10));
    EXPECT_EQ(snapshot().lastError, c.want);
    // The scrubbing holds for both the stored last error and the reason in the state.
    EXPECT_EQ(state().reason, c.want);
  }
}

// Reports that reach the watcher from a source or detector it has already replaced are dropped:
// they neither end the cry nor reset the back-off.
TEST_F(CameraWatcherTest, ReportsOfAReplacedSourceChangeNothing) {
  start();
  cry(true, EpisodeCause::voice);
  EXPECT_THAT(cries(), ElementsAre(episode(CryState::Change::started, true, launchedAt, 0.9f, EpisodeCause::voice,
                                           launchedAt, launchedAt)));
  // Pointers to the first fakes are kept because latest() moves on once the replacement is made.
  const auto oldDetector = detectors.made.back();
  const auto old = sources.made.back();
  advanceTo(launchedAt + 44);
  // The old source goes live at the very moment it is replaced: the value is
  // already on its way when the watcher moves on.
  t.clock.schedule(1, [old] { old->states.publish(kLive); });
  // At 45 s the hang timeout fires and the stale live report lands at the same instant.
  advance(1);
  EXPECT_TRUE(old->stopped);
  events.clear();
  // This late end from the replaced detector must not produce an ended cry event.
  oldDetector->report(false, EpisodeCause::voice);  // The old detector's end, late.
  advance(2);
  // After 2 s the only event is the new source's connecting state, so neither the stale live nor
  // the late end got through.
  EXPECT_THAT(events, ElementsAre(WatcherEvent(WatcherStateChanged{watcher->cameraID(), now(), WatcherState::connecting()})));
  EXPECT_EQ(sources.count(), 2);
  // The back-off was not reset by the stale "live": the next delay is 4 s.
  advanceTo(now() + 45);
  // Example: the new source launched at +47 hangs at +92 and its next try is +96, the second step
  // of 4 s rather than a reset 2 s.
  EXPECT_EQ(state().nextAt, now() + 4);
}

// Crying is reported every second for 25 s, yet only three events go out, at 0, 10 and 20 s; a
// change of cause is forwarded at once as a refresh, even within the 10 s interval.
TEST_F(CameraWatcherTest, CryingIsForwardedAtOnceThenEveryTenSecondsAndOnCauseSwitch) {
  start();
  report(kLive);
  for (int i = 0; i < 25; ++i) {
    cry(true);
    advance(1);
  }
  using Change = CryState::Change;
  EXPECT_THAT(cries(), ElementsAre(CryEvent(Change::started, launchedAt), CryEvent(Change::refreshed, launchedAt + 10),
                                   CryEvent(Change::refreshed, launchedAt + 20)));
  cry(true, EpisodeCause::voice);
  EXPECT_EQ(cries().back(), episode(Change::refreshed, true, now(), 0.9f, EpisodeCause::voice, launchedAt, now()));
  const auto s = snapshot();
  EXPECT_TRUE(s.crying);
  EXPECT_EQ(s.episodeStartedAt, launchedAt);
  EXPECT_EQ(s.cryCause, EpisodeCause::voice);

  // The ended event carries the time of the last crying report, not the time it ended.
  const double lastCry = now();
  advance(1);
  cry(false);
  // The second not-crying report adds nothing: three refreshes and starts, the cause switch and
  // one end make five events.
  cry(false);
  EXPECT_EQ(cries().size(), 5u);
  EXPECT_EQ(cries().back(), episode(Change::ended, false, lastCry, 0.9f, EpisodeCause::cry, launchedAt, now()));
  EXPECT_EQ(snapshot().episodeStartedAt, std::nullopt);
}

// An episode opens once in the detector, so it reaches the alerts once: a
// second report of the same start would run the alert policy (and the home's
// broker) twice.
TEST_F(CameraWatcherTest, AnEpisodeStartIsHandedOnOnce) {
  start();
  report(kLive);
  cry(true);
  int starts = 0;
  for (const auto& e : events) {
    const auto* episode = std::get_if<CryEpisodeChanged>(&e);
    // Every event with crying set counts, refreshes included, so a repeated start or an early
    // refresh would both make the count exceed one.
    starts += episode && episode->cry.crying;
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(cries().at(0).cry.change, CryState::Change::started);
}

TEST_F(CameraWatcherTest, CryingTheDetectorDroppedEndsAfterTheGrace) {
  start();
  report(kLive);
  cry(true, EpisodeCause::voice);
  detector().crying = false;  // The episode ends without a final report.
  advance(1);                  // Noticed here...
  advance(1);
  EXPECT_EQ(cries().size(), 1u);
  advance(1);  // ...and ended 2 s later, as a plain cry with no confidence.
  // The end comes 2 s after it was noticed, at +3, still dating the last cry to the launch and
  // with zero confidence.
  EXPECT_EQ(cries().back(), episode(CryState::Change::ended, false, launchedAt, 0, EpisodeCause::cry, launchedAt, now()));
  EXPECT_FALSE(snapshot().crying);
}

// When the source's state stream finishes, the watcher first ends the running episode and only
// then reports retrying with the first 2 s back-off.
TEST_F(CameraWatcherTest, ReplacementWhileCryingEndsCryingBeforeRetrying) {
  start();
  report(kLive);
  advance(5);
  cry(true);
  events.clear();
  // Finishing the state stream is how the fake signals that the connection has ended.
  source().states.finish();  // The connection ends under the watcher.
  t.settle();
  const UUID id = watcher->cameraID();
  // The cry was at +5 and nothing has advanced since, so both the last cry and the start of the
  // episode are now.
  const WatcherEvent ended =
      episode(CryState::Change::ended, false, now(), 0, EpisodeCause::cry, launchedAt + 5, now());
  const WatcherEvent retrying =
      WatcherStateChanged{id, now(), WatcherState::retrying("Camera connection ended", now() + 2)};
  EXPECT_THAT(events, ElementsAre(ended, retrying));
}

// Switching the source (the relay went away, or came back) while the baby
// cries is not a new cry: no end, no second start when the new source hears
// it again; when the new source hears nothing, the episode ends once it has
// been live for the grace.
TEST_F(CameraWatcherTest, ASourceSwitchKeepsTheCryEpisode) {
  // The first episode starts at launchedAt, before the 5 s wait.
  start();
  report(kLive);
  cry(true);
  advance(5);
  // The direct configuration is taken from the first source, so switching back uses exactly what
  // the watcher opened first.
  const CameraConfig direct = sources.latest().camera;
  CameraConfig viaRelay = direct;
  viaRelay.url = "rtsp://127.0.0.1:8096/6f1c1a2e-0000-4000-8000-00000000f00d";
  viaRelay.username = "tollymac";
  events.clear();

  // switchSource stops the current source and opens a new one with the given configuration and
  // password, as the checks below show.
  t.run(watcher->switchSource(viaRelay, "inner"));
  ASSERT_EQ(sources.count(), 2);
  EXPECT_TRUE(sources.made[0]->stopped);
  EXPECT_EQ(source().camera.url, viaRelay.url);
  EXPECT_EQ(source().password, "inner");
  report(kLive);
  advance(3);
  cry(true);
  // Every cry event after the switch is a refresh; no end and no second start.
  for (const auto& e : cries()) EXPECT_EQ(e.cry.change, CryState::Change::refreshed);
  EXPECT_TRUE(snapshot().crying);
  // The episode keeps the start time from before the switch.
  EXPECT_EQ(snapshot().episodeStartedAt, launchedAt);

  // Back to the camera, where the baby has gone quiet meanwhile.
  t.run(watcher->switchSource(direct, "s3cret"));
  report(kLive);
  const double live = now();
  // The grace counts from the moment the new source is live: still crying at 14 s, ended at 15 s.
  advance(14);
  EXPECT_TRUE(snapshot().crying);
  EXPECT_TRUE(cries().empty() || cries().back().cry.crying);
  advance(1);
  EXPECT_FALSE(snapshot().crying);
  ASSERT_FALSE(cries().empty());
  EXPECT_EQ(cries().back().cry.change, CryState::Change::ended);
  // The end falls exactly at live + 15.
  EXPECT_EQ(cries().back().at, live + 15);
  for (const auto& e : cries()) EXPECT_NE(e.cry.change, CryState::Change::started);
}

// A network hint is passed to a connecting source, relaunches a waiting watcher at once with the
// back-off reset to 2 s, and is not passed to a live source.
TEST_F(CameraWatcherTest, NetworkBackRelaunchesAtOnceWithTheShortestBackoff) {
  start();
  advanceTo(launchedAt + 45);  // Replaced; relaunch after 2 s.
  advance(2);
  // The second source is connecting, so the hint goes to it rather than relaunching anything.
  t.run(watcher->networkBecameAvailable());  // Connecting: passed on to the source.
  EXPECT_EQ(source().networkHints, 1);
  // The second source hangs 45 s after its launch and the watcher would now wait 4 s.
  advanceTo(now() + 45);  // Replaced again; relaunch would be after 4 s.
  advance(1);
  // One second into that wait, the hint makes the third source at once.
  t.run(watcher->networkBecameAvailable());
  EXPECT_EQ(sources.count(), 3);
  const double relaunched = now();
  advanceTo(relaunched + 45);
  // The third source's hang leads to a 2 s wait, so the hint reset the back-off.
  EXPECT_EQ(state(), WatcherState::retrying("Camera did not answer in 45 s", relaunched + 45 + 2));

  advance(2);
  report(kLive);  // A live source does not need the hint.
  t.run(watcher->networkBecameAvailable());
  // The fourth source is live, so it receives no hint.
  EXPECT_EQ(source().networkHints, 0);
}

// Stopping ends a running episode with a final ended event, stops the source, and nothing is
// relaunched even 600 s later.
TEST_F(CameraWatcherTest, StopIsFinal) {
  start();
  report(kLive);
  cry(true);
  stop();
  EXPECT_TRUE(source().stopped);
  EXPECT_EQ(std::get<CryEpisodeChanged>(events.back()).cry.change, CryState::Change::ended);
  advance(600);
  EXPECT_EQ(sources.count(), 1);
}

// A held source reports retrying with its own reason and delay; the watcher neither counts it as a
// restart nor replaces it during 600 s.
TEST_F(CameraWatcherTest, HeldSourceReportsRetryingWithItsReason) {
  start("s3cret", [](const CameraConfig&, const std::optional<std::string>&) {
    return std::make_shared<HeldCameraSource>("Camera engine not in this build", 60);
  }, [](const CameraConfig&) { return std::make_shared<UnavailableCryDetector>(); });
  EXPECT_EQ(state(), WatcherState::retrying("Camera engine not in this build", launchedAt + 60));
  // The summary shows the name, the state, the reason and the seconds to the next try.
  EXPECT_EQ(snapshot().summary(now()), "Front: retrying, Camera engine not in this build, next try in 60 s");
  advance(600);
  EXPECT_EQ(snapshot().sourceRestarts, 0);
}

// Only rtsp and rtsps schemes, in any letter case, are opened; anything else, including a leading
// space or a single slash, makes no source and no detector and is retried every 60 s with the
// refusal as the reason.
TEST_F(CameraWatcherTest, OnlyRtspAddressesAreOpenedAndOthersShowWhyNot) {
  const std::string refused = "Not an RTSP address: only rtsp:// and rtsps:// cameras are watched";
  const struct {
    const char* url;
    bool opened;
  } cases[] = {
      {"rtsp://10.0.0.9/live", true},    {"RTSP://10.0.0.9/live", true},
      {"rtsps://10.0.0.9/live", true},   {"file:///etc/shadow", false},
      {"concat:/a.wav|/b.wav", false},   {"pipe:0", false},
      {"http://10.0.0.9/live", false},   {"/var/lib/cam.mp4", false},
      {" rtsp://10.0.0.9/live", false},  {"rtsp:/10.0.0.9/live", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    url = c.url;
    start();
    EXPECT_EQ(sources.count(), c.opened ? 1 : 0);
    // Accepted addresses need only the source count check.
    if (c.opened) continue;
    EXPECT_EQ(detectors.made.size(), 0u);
    EXPECT_EQ(state(), WatcherState::retrying(refused, launchedAt + 60));
    EXPECT_EQ(snapshot().lastError, refused);
    advance(60);
    EXPECT_EQ(sources.count(), 0);
    // The retry at 60 s again creates nothing and moves the next try to +120.
    EXPECT_EQ(state(), WatcherState::retrying(refused, launchedAt + 120));
  }
}

}  // namespace
}  // namespace tolly
