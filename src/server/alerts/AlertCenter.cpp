/*
 * Runs the alert center's work on one strand. Queued watcher events and periodic ticks go through
 * the policy, and deliver() records, keeps, publishes and pushes every alert the policy returns.
 * Store writes run on a separate blocking executor through onBlocking() and resume on the strand.
 * openCryEvent_ links each camera's latest cry alert to its stored record, so an episode end, a
 * tick expiry, a camera removal or a cause upgrade can close or retype that record. History rows
 * are handed on only after the alert about them has gone out.
 */
#include "server/alerts/AlertCenter.h"

#include "core/diagnostics/FlightRecorder.h"
#include "core/diagnostics/Log.h"
#include "core/model/Cancelled.h"
#include "core/model/PrintableText.h"
#include "server/storage/Store.h"
#include "server/watch/WatcherEventText.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace tolly {
namespace {

// A function-local static, so the logger is built once, on first use, and initialised safely under
// C++ rules.
const Logger& alertLog() {
  static const Logger log("com.quarnel.tollymac", "alerts");
  return log;
}

// What the policy needs from a watcher state. live means frames are being watched, stalled means
// watched but with the classifier stalled, and reason explains a camera that is not live.
struct WatchFacts {
  bool live = false;
  std::optional<std::string> reason;
  bool stalled = false;
};

// For example, retrying passes on its own reason, needsLogin gets a fixed reason, and connecting
// is not live and has no reason.
WatchFacts factsOf(const WatcherState& state) {
  switch (state.kind) {
    case WatcherState::Kind::watching:
      return {true, std::nullopt, false};
    case WatcherState::Kind::classifierStalled:
      return {true, std::nullopt, true};
    case WatcherState::Kind::connecting:
      return {false, std::nullopt, false};
    case WatcherState::Kind::retrying:
      return {false, state.reason, false};
    case WatcherState::Kind::needsLogin:
      return {false, std::string("camera rejected the login"), false};
  }
  // Reached only for a value outside the enum, which counts as not live and without a reason.
  return {};
}

}  // namespace

// A missing wallNow falls back to the system wall clock. The strand wraps the event loop's
// executor, so every handler below runs one at a time.
AlertCenter::AlertCenter(Setup setup)
    : store_(setup.store),
      push_(setup.push),
      fallback_(setup.fallback),
      clock_(std::move(setup.clock)),
      wallNow_(setup.wallNow ? std::move(setup.wallNow) : WallClock(systemWallNow)),
      blocking_(std::move(setup.blocking)),
      flight_(setup.flight),
      channels_(std::move(setup.channels)),
      history_(setup.history),
      onEvent_(std::move(setup.onEvent)),
      strand_(asio::make_strand(setup.executor)),
      policy_(std::move(setup.policy)) {}

AlertCenter::~AlertCenter() = default;

// Only pushes. The event is handled later in consume(), in queue order, once start() has run.
void AlertCenter::enqueue(WatcherEvent event) { queue_.push(std::move(event)); }

// Taking lock_ means that concurrent or repeated calls spawn the two tasks once. Both tasks run on
// the strand, so they never interleave with handleNow(), tickNow() or syncCameras().
void AlertCenter::start(double tickEvery) {
  std::lock_guard lock(lock_);
  if (started_) return;
  started_ = true;
  consumer_ = Task::spawn(strand_, consume());
  ticker_ = Task::spawn(strand_, ticker(tickEvery));
}

asio::awaitable<void> AlertCenter::stop() {
  // The handles are moved out under lock_, and the lock is released before any co_await, because a
  // std::mutex must not be held across a suspension.
  Task consumer, ticker;
  {
    std::lock_guard lock(lock_);
    consumer = std::exchange(consumer_, Task());
    ticker = std::exchange(ticker_, Task());
  }
  consumer.cancel();
  ticker.cancel();
  co_await consumer.join();
  co_await ticker.join();
  if (!history_) co_return;
  // The closing pass runs on the strand because policy_ and historyRows_ belong to it. Each
  // tracked camera's episode ends at the wall time now, and any unwatched stretch is closed at the
  // steady clock's now.
  auto close = asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<void> {
        const double now = clock_->now();
        for (const auto& [id, track] : policy_.cams()) {
          recordEpisode(historyRows_.ended(id, wallNow_()));
          if (track.notWatchedSince) recordOutage(id, *track.notWatchedSince, now);
        }
        co_return;
      },
      asio::use_awaitable);
  co_await std::move(close);
}

// Awaitables are bound before co_await throughout: g++ 12 destroys a
// co_await operand's owning temporaries twice.
asio::awaitable<void> AlertCenter::consume() {
  // Each event is fully handled, including its store writes and sends, before the next is popped.
  for (;;) {
    WatcherEvent event = co_await queue_.pop();
    try {
      auto handling = handle(std::move(event));
      co_await std::move(handling);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // One bad event must not end alerting for every camera.
      alertLog().fault(std::string("alert event not handled: ") + e.what());
    }
  }
}

asio::awaitable<void> AlertCenter::ticker(double every) {
  for (;;) {
    // The sleep comes first, so the first tick falls one interval after start().
    co_await clock_->sleep(every);
    try {
      co_await tick();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      alertLog().fault(std::string("alert tick failed: ") + e.what());
    }
  }
}

asio::awaitable<void> AlertCenter::syncCameras(std::vector<CameraConfig> cameras) {
  // Runs on the strand and is awaited, so the caller resumes only after the policy, the channels
  // and the store have taken in the new list.
  auto run = asio::co_spawn(
      strand_,
      [this, cameras = std::move(cameras)]() -> asio::awaitable<void> {
        const double now = clock_->now();
        std::set<UUID> listed;
        for (const auto& c : cameras) listed.insert(c.id);
        // A removed camera's cry ends with it: nothing will ever end it later.
        std::vector<UUID> ended;
        // Each camera in known_ that is missing from the new list has its episode and outage
        // closed now and is dropped by the policy. Its open cry record is queued to end.
        for (const auto& id : known_) {
          if (listed.count(id)) continue;
          recordEpisode(historyRows_.ended(id, wallNow_()));
          if (const auto since = notWatchedSince(id)) recordOutage(id, *since, now);
          policy_.cameraRemoved(id);
          if (auto it = openCryEvent_.find(id); it != openCryEvent_.end()) {
            ended.push_back(it->second);
            openCryEvent_.erase(it);
          }
        }
        for (const auto& c : cameras) policy_.cameraAdded(c.id, c.name, now);
        // Every stored camera, watched or not: one that cannot be watched is
        // reported down.
        for (AlertChannel* channel : channels_) channel->setCameras(cameras);
        // State is settled before the first co_await. While the writes below are awaited, other
        // strand work may run, and it must see the new camera set.
        known_ = listed;
        // Only the first call looks for orphans. Later removals are ended by the loop above.
        const bool first = !synced_;
        synced_ = true;
        for (const auto& eventID : ended) co_await endEvent(eventID, wallNow_());
        if (first) co_await endOrphans(std::move(listed));
      },
      asio::use_awaitable);
  co_await std::move(run);
}

void AlertCenter::reportHealth(const std::string& health) {
  for (AlertChannel* channel : channels_) channel->setHealth(health);
}

asio::awaitable<void> AlertCenter::handleNow(WatcherEvent event) {
  // co_spawn onto the strand with use_awaitable lets a caller on any executor run handle()
  // serialised with the consumer and the ticker, and wait for it to finish.
  auto run = asio::co_spawn(strand_, handle(std::move(event)), asio::use_awaitable);
  co_await std::move(run);
}

asio::awaitable<void> AlertCenter::tickNow() {
  auto run = asio::co_spawn(strand_, tick(), asio::use_awaitable);
  co_await std::move(run);
}

std::vector<Alert> AlertCenter::recent() const {
  std::lock_guard lock(lock_);
  // Copied under lock_ because deliver() appends from the strand while readers call from any
  // thread.
  return {recent_.begin(), recent_.end()};
}

std::optional<std::string> AlertCenter::pushProblem() const {
  std::optional<std::string> problems;
  {
    std::lock_guard lock(lock_);
    problems = lastDeliveryProblem_;
  }
  // The desktop is the fallback's when push is on, else push's own.
  const PushSender& desktop = push_.isConfigured() ? fallback_ : push_;
  // For example, a push problem "HTTP 500" and a desktop problem "X" give "HTTP 500; X". With
  // neither problem the result is empty.
  if (auto problem = desktop.deliveryProblem()) problems = problems ? *problems + "; " + *problem : *problem;
  return problems;
}

std::optional<std::string> AlertCenter::lastDeliveryProblem() const {
  std::optional<std::string> problems = pushProblem();
  for (const AlertChannel* channel : channels_) {
    // Channel problems are appended in channel order, joined by "; ".
    if (auto problem = channel->problem()) problems = problems ? *problems + "; " + *problem : *problem;
  }
  return problems;
}

asio::awaitable<void> AlertCenter::handle(WatcherEvent event) {
  // The order is diagnostics, channels, the onEvent_ hook, then the policy. An event that is
  // neither an episode change nor a state change stops after the observers.
  const std::string text = eventText(event);
  if (flight_) flight_->log(text, cameraOf(event));
  alertLog().info(text);
  for (AlertChannel* channel : channels_) channel->observe(event);
  if (onEvent_) onEvent_(event);
  if (const auto* episode = std::get_if<CryEpisodeChanged>(&event)) {
    auto handling = handleEpisode(*episode);
    co_await std::move(handling);
    co_return;
  }
  const auto* changed = std::get_if<WatcherStateChanged>(&event);
  if (!changed) co_return;  // The detector's health alone raises nothing.
  const UUID& id = changed->cameraID;
  const WatchFacts f = factsOf(changed->state);
  // Of an unwatched stretch this event ends.
  std::optional<double> outageSince = notWatchedSince(id);
  std::vector<Alert> alerts = policy_.watchState(id, f.live, f.reason, f.stalled, changed->at);
  if (notWatchedSince(id)) outageSince.reset();
  auto delivery = deliver(std::move(alerts));
  co_await std::move(delivery);
  // The history hears of it only now: the alert went out first.
  if (outageSince) recordOutage(id, *outageSince, changed->at);
}

asio::awaitable<void> AlertCenter::handleEpisode(const CryEpisodeChanged& episode) {
  const UUID& id = episode.cameraID;
  std::vector<Alert> alerts;
  std::optional<HistoryEpisode> endedEpisode;
  if (episode.cry.crying) {
    // A start alerts; a refresh only tells the policy the episode goes on.
    alerts = policy_.cryStarted(id, episode.cry.cause, episode.at);
  } else {
    // An end tells the policy, takes the history episode at the episode's own time converted to
    // wall time, and closes the open cry record at that same time. The episode is recorded only
    // after delivery.
    policy_.cryChanged(id, false, episode.cry.cause, episode.at);
    endedEpisode = historyRows_.ended(id, dateOf(episode.at));
    if (auto it = openCryEvent_.find(id); it != openCryEvent_.end()) {
      const UUID eventID = it->second;
      openCryEvent_.erase(it);
      co_await endEvent(eventID, dateOf(episode.at));
    }
  }
  // Runs for starts and ends alike. After an end, the record has already left openCryEvent_, so
  // the upgrade does nothing.
  co_await upgradeHistory(id);
  auto delivery = deliver(std::move(alerts));
  co_await std::move(delivery);
  recordEpisode(std::move(endedEpisode));
  // Every crying update, whether a start or a refresh, gives the tracker its qualifying confidence
  // after any alert for it has gone out.
  if (episode.cry.crying) historyRows_.heard(id, episode.cry.qualifyingConfidence);
}

asio::awaitable<void> AlertCenter::tick() {
  std::vector<Alert> alerts = policy_.tick(clock_->now());
  // Episodes the policy let expire (nothing heard for a while) end in the log too.
  std::vector<UUID> ended;
  // Erasing through the returned iterator keeps the loop valid. A record whose camera the policy
  // no longer tracks, or no longer marks as crying, ends at the wall time now.
  for (auto it = openCryEvent_.begin(); it != openCryEvent_.end();) {
    const AlertPolicy::CameraTrack* track = policy_.track(it->first);
    if (!track || !track->crying) {
      ended.push_back(it->second);
      it = openCryEvent_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& eventID : ended) co_await endEvent(eventID, wallNow_());
  std::vector<std::optional<HistoryEpisode>> quiet;
  // Episodes of every camera that is not crying are taken now but recorded only after delivery, so
  // alerts still precede history.
  for (const auto& [camera, track] : policy_.cams()) {
    if (!track.crying) quiet.push_back(historyRows_.ended(camera, wallNow_()));
  }
  auto delivery = deliver(std::move(alerts));
  co_await std::move(delivery);
  for (auto& episode : quiet) recordEpisode(std::move(episode));
}

asio::awaitable<void> AlertCenter::upgradeHistory(const UUID& cameraID) {
  // Only a cause of cry upgrades the record, and only while the camera has an open record.
  if (policy_.episodeCause(cameraID) != EpisodeCause::cry) co_return;
  auto it = openCryEvent_.find(cameraID);
  if (it == openCryEvent_.end()) co_return;
  const UUID eventID = it->second;
  // The store writes only when the kind changes: a talking record becomes a cry once.
  auto write = onBlocking([this, eventID] { (void)store_.setEventKind(eventID, EventRecord::Kind::cry); });
  co_await std::move(write);
  recordEpisode(historyRows_.becameCry(cameraID));
}

asio::awaitable<void> AlertCenter::endOrphans(std::set<UUID> listed) {
  // Cries of cameras removed while they cried, before removal ended them:
  // when they stopped is unknown, so they end where they began rather than
  // going on for good.
  // The log is read from memory; only an orphan found costs a write.
  const std::vector<EventRecord> events = store_.events();
  for (const auto& event : events) {
    // Skips ended records and those of listed cameras, and only cry and voice records can be
    // orphans. For example, an unended voice record of an unstored camera ends at its own
    // startedAt.
    if (event.endedAt || listed.count(event.cameraID)) continue;
    if (event.kind != EventRecord::Kind::cry && event.kind != EventRecord::Kind::voice) continue;
    co_await endEvent(event.id, event.startedAt);
  }
}

asio::awaitable<void> AlertCenter::endEvent(UUID eventID, WallTime at) {
  // The store's result is discarded; only completion is awaited.
  auto write = onBlocking([this, eventID, at] { (void)store_.endEvent(eventID, at); });
  co_await std::move(write);
}

asio::awaitable<void> AlertCenter::record(const Alert& alert) {
  // Builds a new record per alert. stillCrying writes nothing because it continues an existing
  // record. cry and voice records stay open, while cameraDown and classifierStalled end at their
  // own start.
  EventRecord event;
  event.id = UUID::random();
  event.cameraID = alert.cameraID;
  event.cameraName = alert.cameraName;
  event.startedAt = dateOf(alert.at);
  switch (alert.kind) {
    case Alert::Kind::stillCrying:
      co_return;
    case Alert::Kind::cry:
      event.kind = alert.cause == EpisodeCause::voice ? EventRecord::Kind::voice
                                                      : EventRecord::Kind::cry;
      break;
    case Alert::Kind::cameraDown:
      event.kind = EventRecord::Kind::cameraDown;
      event.endedAt = event.startedAt;
      break;
    case Alert::Kind::classifierStalled:
      event.kind = EventRecord::Kind::classifierStalled;
      event.endedAt = event.startedAt;
      break;
  }
  // Store failures are the store's to log; the alert still goes out.
  auto write = onBlocking([this, event] { (void)store_.addEvent(event); });
  co_await std::move(write);
  // The mapping is set after the write so that later ends and upgrades find the record. A second
  // cry alert for the same camera replaces the mapping.
  if (alert.kind == Alert::Kind::cry) openCryEvent_[alert.cameraID] = event.id;
}

asio::awaitable<void> AlertCenter::deliver(std::vector<Alert> alerts) {
  // Each alert is recorded, kept, logged, published to the channels and sent to phones or the
  // desktop, and then its history is updated.
  for (const Alert& alert : alerts) {
    co_await record(alert);
    {
      std::lock_guard lock(lock_);
      recent_.push_back(alert);
      while (recent_.size() > kRecentLimit) recent_.pop_front();
    }
    const std::string text = "alert " + std::string(rawValue(alert.kind)) + ": " + printable(alert.title) +
                             " - " + printable(alert.body);
    if (flight_) flight_->log(text, alert.cameraID);
    alertLog().notice(text);
    for (AlertChannel* channel : channels_) channel->publish(alert);

    std::vector<PushTarget> targets;
    // Re-read for each alert, so a token cleared while handling one alert is not sent to for the
    // next.
    for (const auto& device : store_.devices()) {
      if (device.apnsToken) targets.push_back({device.id, *device.apnsToken, device.apnsSandbox});
    }
    // Three cases: push is on and there are phones; push is on with no phones, so the desktop
    // shows it; push is off, so push_ is the local sender and is called with the empty target
    // list.
    if (push_.isConfigured() && !targets.empty()) {
      auto send = push_.send(alert, targets);
      const PushOutcomes outcomes = co_await std::move(send);
      std::optional<std::string> problem;
      bool anyDelivered = false;
      // problem keeps the first non-delivered reason in outcome order, and a dead token reports
      // kExpiredToken.
      for (const auto& [deviceID, outcome] : outcomes) {
        switch (outcome.kind) {
          case PushOutcome::Kind::delivered:
            anyDelivered = true;
            break;
          case PushOutcome::Kind::invalidToken: {
            // Only the token that was sent: a phone that registered a new one
            // meanwhile keeps it.
            std::optional<std::string> sent;
            for (const auto& t : targets) {
              if (t.deviceID == deviceID) sent = t.apnsToken;
            }
            auto write = onBlocking([this, id = deviceID, sent] {
              (void)store_.updateDevice(id, [&](DeviceRecord& d) {
                // Cleared only if the stored token still equals the one sent; a missing send
                // target gives nullopt, which then matches only a device with no token.
                if (d.apnsToken == sent) d.apnsToken.reset();
              });
            });
            co_await std::move(write);
            if (!problem) problem = kExpiredToken;
            break;
          }
          case PushOutcome::Kind::failed:
            if (!problem) problem = outcome.reason;
            break;
        }
      }
      // lastDeliveryProblem_ is overwritten on every push attempt, so a successful send clears an
      // earlier problem.
      bool changed = false;
      {
        std::lock_guard lock(lock_);
        changed = lastDeliveryProblem_ != problem;
        lastDeliveryProblem_ = problem;
      }
      if (changed) {
        // Said once per change, not once per alert.
        if (problem) alertLog().error("push delivery problem: " + *problem);
        else alertLog().notice("push delivery works again");
      }
      // This also covers every phone failing or having a dead token.
      if (!anyDelivered) {
        // Nobody got it: at least this computer shows it.
        auto local = fallback_.send(alert, {});
        co_await std::move(local);
      }
    } else if (push_.isConfigured()) {
      auto local = fallback_.send(alert, {});
      co_await std::move(local);
    } else {
      auto local = push_.send(alert, targets);
      co_await std::move(local);
    }
    // After delivery, a cry alert links its history row to the open record, and cameraDown opens
    // an outage row with no end.
    if (alert.kind == Alert::Kind::cry) {
      if (auto it = openCryEvent_.find(alert.cameraID); it != openCryEvent_.end()) {
        recordEpisode(historyRows_.cryAlerted(it->second, alert, dateOf(alert.at)));
      }
    } else if (alert.kind == Alert::Kind::cameraDown) {
      if (const auto since = notWatchedSince(alert.cameraID)) recordOutage(alert.cameraID, *since, std::nullopt);
    }
  }
}

WallTime AlertCenter::dateOf(double at) const {
  // Converts steady clock seconds to wall time by offset from now. For example, at=90 with the
  // clock at 100 gives the wall time now minus 10 s.
  const double offset = at - clock_->now();
  return wallNow_() + std::chrono::duration_cast<WallTime::duration>(
                          std::chrono::duration<double>(offset));
}

std::optional<double> AlertCenter::notWatchedSince(const UUID& cameraID) const {
  const AlertPolicy::CameraTrack* track = policy_.track(cameraID);
  // Absent both for a camera the policy does not track and for one that is being watched.
  return track ? track->notWatchedSince : std::nullopt;
}

void AlertCenter::recordOutage(const UUID& cameraID, double since, std::optional<double> end) {
  const AlertPolicy::CameraTrack* track = policy_.track(cameraID);
  // Needs the tracked camera's name and last reason. HistoryTracker::outage may still yield no
  // row.
  if (!history_ || !track) return;
  auto row = HistoryTracker::outage(cameraID, track->name, track->lastReason, since, end, dateOf(since),
                                    end ? std::optional<WallTime>(dateOf(*end)) : std::nullopt);
  if (row) history_->record(std::move(*row));
}

void AlertCenter::recordEpisode(std::optional<HistoryEpisode> episode) {
  if (history_ && episode) history_->record(std::move(*episode));
}

template <typename Fn>
auto AlertCenter::onBlocking(Fn fn) -> asio::awaitable<decltype(fn())> {
  auto run = asio::co_spawn(
      blocking_, [fn = std::move(fn)]() mutable -> asio::awaitable<decltype(fn())> { co_return fn(); },
      asio::use_awaitable);
  co_return co_await std::move(run);
}

}  // namespace tolly
