/*
 * Runs one camera's stream on a strand and turns it into watcher states, detector health and
 * cry-episode events. The public coroutines each post one step onto the strand, so all state below
 * is touched by one thread at a time; only the source's audio callback runs elsewhere, and it
 * touches just the media record and the detector. begin spawns a tick loop that calls evaluate,
 * which launches a source when due and replaces it, with back-off, when it hangs while connecting,
 * goes silent or its state stream ends. Each launch subscribes to four streams tagged with a
 * generation number, and teardown bumps that number so reports from an old source are dropped.
 * Events leave through setup_.onEvent; snapshot reads the same state.
 */
#include "server/watch/CameraWatcher.h"

#include "core/media/CameraAddress.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

namespace tolly {
namespace {

// Timeouts appear in texts as whole seconds ("Camera did not answer in 45 s").
std::string wholeSeconds(double seconds) { return std::to_string(std::llround(seconds)); }

}  // namespace

// Every watcher is owned by a shared_ptr, because the strand-bound members capture
// shared_from_this and the loop and observers hold weak_from_this.
std::shared_ptr<CameraWatcher> CameraWatcher::create(asio::any_io_executor executor,
                                                     CameraConfig camera,
                                                     std::optional<std::string> password,
                                                     Setup setup) {
  return std::shared_ptr<CameraWatcher>(
      new CameraWatcher(std::move(executor), std::move(camera), std::move(password), std::move(setup)));
}

// redactor_ is built from password_ and camera before camera is moved into camera_, so this relies
// on the members being declared in this order; jitterFraction 0 makes each back-off delay depend
// only on the failure count.
CameraWatcher::CameraWatcher(asio::any_io_executor executor, CameraConfig camera,
                             std::optional<std::string> password, Setup setup)
    : cameraID_(camera.id),
      setup_(std::move(setup)),
      strand_(asio::make_strand(std::move(executor))),
      password_(std::move(password)),
      redactor_(CameraEndpoint{camera.url, camera.username, password_}),
      camera_(std::move(camera)),
      backoff_{.initial = setup_.tuning.minBackoff, .maximum = setup_.tuning.maxBackoff, .jitterFraction = 0} {}

// The audio callback is cleared before stop so the source stops feeding the detector before it is
// released.
CameraWatcher::~CameraWatcher() {
  if (loop_) loop_->cancel();
  for (const Task& observer : observers_) observer.cancel();
  if (source_) {
    source_->setOnAudio(nullptr);
    source_->stop();
  }
}

// The captured shared_ptr keeps the watcher alive until begin has run on the strand; awaiting the
// result waits for that step only.
asio::awaitable<void> CameraWatcher::start() {
  return asio::co_spawn(
      strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
        self->begin();
        co_return;
      },
      asio::use_awaitable);
}

// Once end has run, the watcher stays stopped: begin and the observers' handlers do nothing
// afterwards.
asio::awaitable<void> CameraWatcher::stop() {
  return asio::co_spawn(
      strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
        self->end();
        co_return;
      },
      asio::use_awaitable);
}

asio::awaitable<void> CameraWatcher::networkBecameAvailable() {
  return asio::co_spawn(
      strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
        self->networkHint();
        co_return;
      },
      asio::use_awaitable);
}

// Only the name shown in snapshots changes; the running source is not restarted.
asio::awaitable<void> CameraWatcher::rename(std::string name) {
  return asio::co_spawn(
      strand_, [self = shared_from_this(), name = std::move(name)]() -> asio::awaitable<void> {
        self->camera_.name = name;
        co_return;
      },
      asio::use_awaitable);
}

asio::awaitable<void> CameraWatcher::switchSource(CameraConfig camera, std::optional<std::string> password) {
  return asio::co_spawn(
      strand_,
      [self = shared_from_this(), camera = std::move(camera),
       password = std::move(password)]() mutable -> asio::awaitable<void> {
        self->switchHere(std::move(camera), std::move(password));
        co_return;
      },
      asio::use_awaitable);
}

asio::awaitable<WatcherSnapshot> CameraWatcher::snapshot() {
  return asio::co_spawn(
      strand_, [self = shared_from_this()]() -> asio::awaitable<WatcherSnapshot> {
        co_return self->makeSnapshot();
      },
      asio::use_awaitable);
}

// The watcher is locked only for one evaluate, so the loop does not keep it alive; it ends on the
// first tick after the watcher is dropped or stopped. evaluate runs before the first sleep, so a
// fresh loop acts at once.
asio::awaitable<void> CameraWatcher::runLoop(std::weak_ptr<CameraWatcher> weak,
                                             std::shared_ptr<TollyClock> clock, double tick) {
  for (;;) {
    {
      // Not held across the sleep: a dropped watcher ends its loop.
      const auto self = weak.lock();
      if (!self || self->stopped_) co_return;
      self->evaluate();
    }
    co_await clock->sleep(tick);
  }
}

// Hands each value (nullopt once the stream ends) to `handle` on the strand,
// in arrival order, while the watcher exists.
template <typename T, typename Handle>
asio::awaitable<void> CameraWatcher::observe(std::weak_ptr<CameraWatcher> weak,
                                             Subscription<T> values, Handle handle) {
  for (;;) {
    const std::optional<T> value = co_await values.next();
    const auto self = weak.lock();
    // A dropped watcher ends the subscription without handing it the value.
    if (!self) co_return;
    handle(*self, value);
    if (!value) co_return;
  }
}

// Calling begin twice, or after end, does nothing; nextStartAt_ = now makes the loop's first
// evaluate launch a source.
void CameraWatcher::begin() {
  if (loop_ || stopped_) return;
  nextStartAt_ = setup_.clock->now();
  loop_ = Task::spawn(strand_, runLoop(weak_from_this(), setup_.clock, setup_.tuning.tick));
}

// teardown without keepEpisode also ends any cry episode in progress with an ended event.
void CameraWatcher::end() {
  stopped_ = true;
  if (loop_) {
    loop_->cancel();
    loop_.reset();
  }
  teardown(setup_.clock->now());
}

// While waiting out a back-off, retry now and reset failures_ so the next failure starts again
// from the first back-off step; a live source is left alone.
void CameraWatcher::networkHint() {
  if (stopped_) return;
  if (!source_) {
    nextStartAt_ = setup_.clock->now();
    failures_ = 0;
    evaluate();
    return;
  }
  if (state_.isLive()) return;
  source_->networkBecameAvailable();
}

void CameraWatcher::evaluate() {
  if (stopped_) return;
  const double now = setup_.clock->now();
  if (!source_) {
    if (now >= nextStartAt_) launch(now);
    return;
  }
  mergeClassification();
  reconcileCrying(now);
  // The hang timeout counts from launch or from the first connecting report. With a 45 s timeout,
  // a source launched at 100 and still connecting at 145 is replaced.
  if (!sourceState_ || sourceState_->kind == ConnectionState::Kind::connecting) {
    if (now - sourceStateSince_ >= setup_.tuning.connectHangTimeout) {
      replace("Camera did not answer in " + wholeSeconds(setup_.tuning.connectHangTimeout) + " s", now);
    }
  } else if (sourceState_->kind == ConnectionState::Kind::live) {
    // A camera without a microphone is watched as it is, never restarted for silence.
    if (audio_.kind == AudioHealth::Kind::noTrack) return;
    // media_ outlives each source, so its audio time can predate this connection; taking the later
    // of it and the time the source went live stops old audio from counting. With a 20 s stall
    // timeout, live at 200 and last audio at 150, the source is replaced at 220 if nothing
    // arrives.
    const double lastAudio = media_->audioAt().value_or(sourceStateSince_);
    if (now - std::max(sourceStateSince_, lastAudio) >= setup_.tuning.audioStallTimeout) {
      replace("No audio for " + wholeSeconds(setup_.tuning.audioStallTimeout) + " s", now);
    }
  }
  // needsLogin and retrying: the source runs its own retries.
}

// A refused address counts neither as a failure nor as a restart.
void CameraWatcher::launch(double now) {
  if (const auto refusal = cameraAddress::refusal(camera_.url)) {
    // A hand-edited list can name a file, a pipe or a web page: nothing is
    // opened and no detector made. The camera shows as down with the reason
    // (and so raises the camera-down alert); the check repeats at the longest
    // back-off, as for a camera that keeps failing.
    lastError_ = *refusal;
    nextStartAt_ = now + setup_.tuning.maxBackoff;
    setState(WatcherState::retrying(*refusal, nextStartAt_), now);
    return;
  }
  // g tags all four observers; any report arriving after a teardown has bumped generation_ is
  // ignored.
  const int g = ++generation_;
  source_ = setup_.makeSource(camera_, password_);
  detector_ = setup_.makeDetector(camera_);

  // Runs on the source's audio thread: touches only the media record and the
  // detector, never the watcher.
  source_->setOnAudio([media = media_, clock = setup_.clock, detector = detector_](const AudioChunk& chunk) {
    media->noteAudio(clock->now());
    detector->feed(chunk);
  });

  // Clearing the previous source's state makes recompute show connecting and restarts the hang
  // timeout from now.
  sourceState_.reset();
  sourceStateSince_ = now;
  audio_ = AudioHealth{};
  detectorHealth_ = DetectorHealth::starting();
  recompute(now);

  const auto weak = weak_from_this();
  observers_.push_back(Task::spawn(
      strand_, observe(weak, source_->state(),
                       [g](CameraWatcher& w, const std::optional<ConnectionState>& value) {
                         if (value) {
                           w.sourceStateChanged(g, *value);
                         } else {
                           w.sourceStateEnded(g);
                         }
                       })));
  observers_.push_back(Task::spawn(
      strand_, observe(weak, source_->audioHealth(),
                       [g](CameraWatcher& w, const std::optional<AudioHealth>& value) {
                         // Audio health has no handler of its own, so the generation check sits
                         // here.
                         if (value && w.generation_ == g) w.audio_ = *value;
                       })));
  observers_.push_back(Task::spawn(
      strand_, observe(weak, detector_->health(),
                       [g](CameraWatcher& w, const std::optional<DetectorHealth>& value) {
                         if (value) w.detectorHealthChanged(g, *value);
                       })));
  observers_.push_back(Task::spawn(
      strand_, observe(weak, detector_->cry(), [g](CameraWatcher& w, const std::optional<CryState>& value) {
        if (value) w.cryChanged(g, *value);
      })));

  // Started last, so the audio callback and all four observers are in place before the source
  // connects.
  source_->start();
}

// The new address and credentials are kept even when stopped, so a snapshot shows them. A crying
// episode survives the switch: carriedSince_ starts the wait for the new detector to hear it
// again. Without a running loop, nothing launches here; begin's first tick will.
void CameraWatcher::switchHere(CameraConfig camera, std::optional<std::string> password) {
  password_ = std::move(password);
  redactor_ = Redactor(CameraEndpoint{camera.url, camera.username, password_});
  camera_ = std::move(camera);
  if (stopped_) return;
  const double now = setup_.clock->now();
  const bool crying = crying_;
  teardown(now, /*keepEpisode=*/true);
  if (crying) carriedSince_ = now;
  failures_ = 0;
  nextStartAt_ = now;
  if (loop_) launch(now);
}

// The generation is bumped first so that values the observers already queued are discarded.
void CameraWatcher::teardown(double now, bool keepEpisode) {
  ++generation_;
  for (const Task& observer : observers_) observer.cancel();
  observers_.clear();
  if (source_) {
    source_->setOnAudio(nullptr);
    source_->stop();
  }
  source_.reset();
  detector_.reset();
  sourceState_.reset();
  cryMismatchSince_.reset();
  if (keepEpisode) return;
  carriedSince_.reset();
  if (crying_) endCrying(now);
}

// failures_ grows with each replacement and sets the delay: the first replacement waits
// baseDelay(1), the next baseDelay(2), until a live report resets the count. The reason goes
// through redact, built from the camera's url, username and password, before it is stored or
// shown.
void CameraWatcher::replace(const std::string& reason, double now) {
  teardown(now);
  restarts_ += 1;
  const std::string redacted = redact(reason);
  lastError_ = redacted;
  failures_ += 1;
  nextStartAt_ = now + backoff_.baseDelay(failures_);
  setState(WatcherState::retrying(redacted, nextStartAt_), now);
}

// A retrying source shows its next attempt in clock time: reported at 300 with nextAttemptIn 10,
// the watcher shows 310.
void CameraWatcher::recompute(double now) {
  using Kind = ConnectionState::Kind;
  if (!sourceState_ || sourceState_->kind == Kind::connecting) {
    setState(WatcherState::connecting(), now);
    return;
  }
  switch (sourceState_->kind) {
    case Kind::live:
      setState(detectorHealth_.kind == DetectorHealth::Kind::stalled
                   ? WatcherState::classifierStalled(detectorHealth_.reason)
                   : WatcherState::watching(),
               now);
      break;
    case Kind::needsLogin:
      setState(WatcherState::needsLogin(), now);
      break;
    case Kind::retrying:
      setState(WatcherState::retrying(redact(sourceState_->reason),
                                      sourceStateSince_ + sourceState_->nextAttemptIn),
               now);
      break;
    case Kind::connecting:
      break;
  }
}

// Equal states emit nothing, so recompute can run after every report.
void CameraWatcher::setState(WatcherState state, double now) {
  if (state == state_) return;
  state_ = std::move(state);
  emit(WatcherStateChanged{cameraID_, now, state_});
}

void CameraWatcher::sourceStateChanged(int generation, const ConnectionState& reported) {
  if (generation != generation_ || stopped_) return;
  ConnectionState value = reported;
  // setup_.explain may swap a retrying report for one with a more specific reason.
  if (value.kind == ConnectionState::Kind::retrying && setup_.explain) {
    if (auto behind = setup_.explain(camera_, value)) value = std::move(*behind);
  }
  const double now = setup_.clock->now();
  // A repeated report keeps its start time, so "connecting" again and again
  // never postpones the hang timeout.
  if (!sourceState_ || !(*sourceState_ == value)) sourceStateSince_ = now;
  sourceState_ = value;
  switch (value.kind) {
    case ConnectionState::Kind::connecting:
      break;
    case ConnectionState::Kind::live:
      // Going live resets the back-off, so the next failure waits only the first step.
      failures_ = 0;
      break;
    case ConnectionState::Kind::needsLogin:
      lastError_ = "Camera rejected the login";
      break;
    case ConnectionState::Kind::retrying:
      lastError_ = redact(value.reason);
      break;
  }
  recompute(now);
}

// A state stream that ends counts as a failure and is replaced with back-off.
void CameraWatcher::sourceStateEnded(int generation) {
  if (generation != generation_ || stopped_) return;
  replace("Camera connection ended", setup_.clock->now());
}

// Health is emitted only when it changes, but recompute runs each time because the watcher state
// depends on it.
void CameraWatcher::detectorHealthChanged(int generation, const DetectorHealth& value) {
  if (generation != generation_) return;
  const double now = setup_.clock->now();
  if (!(value == detectorHealth_)) {
    detectorHealth_ = value;
    if (value.kind == DetectorHealth::Kind::stalled) lastError_ = "Cry detection stalled: " + value.reason;
    emit(DetectorHealthChanged{cameraID_, now, value});
  }
  recompute(now);
}

// A crying report starts an episode; while crying, repeats are forwarded only when the cause
// changes or cryRefreshEvery has passed since the last forward. With 30 s, reports at 0, 10, 20
// and 31 forward started, nothing, nothing, refreshed. A quiet report ends the episode; one while
// not crying is dropped. A carried episode that is heard again continues as a refresh with its
// original start time.
void CameraWatcher::cryChanged(int generation, const CryState& report) {
  if (generation != generation_) return;
  if (carriedSince_) {
    // A new detector that has not heard the cry (yet) does not end the
    // episode carried over; reconcileCrying decides when it has had its time.
    if (!report.crying) return;
    // The episode carried over a source switch, heard again: the same one.
    carriedSince_.reset();
  }
  const double now = setup_.clock->now();
  CryState::Change change = CryState::Change::ended;
  if (report.crying) {
    lastCryAt_ = now;
    const bool causeChanged = crying_ && report.cause != cryCause_;
    cryCause_ = report.cause;
    const bool refreshDue =
        crying_ && (!lastCryForwardedAt_ || now - *lastCryForwardedAt_ >= setup_.tuning.cryRefreshEvery);
    if (crying_ && !causeChanged && !refreshDue) return;
    change = crying_ ? CryState::Change::refreshed : CryState::Change::started;
    if (!crying_) episodeStartedAt_ = now;
    lastCryForwardedAt_ = now;
  } else if (!crying_) {
    return;
  }
  crying_ = report.crying;
  const CryState forwarded{report.crying,    lastCryAt_, report.confidence, report.cause,
                           report.qualifyingConfidence, change, episodeStartedAt_};
  emit(CryEpisodeChanged{cameraID_, now, forwarded});
}

// A carried episode ends when the new source has been live for the grace without hearing a cry, or
// when it never goes live in time. With grace 5 and hang timeout 45, switching at 100 and going
// live at 110 ends it at 115; never going live ends it at 150. Otherwise, a watcher that still
// counts as crying while its detector does not ends the episode only after the mismatch has lasted
// cryMismatchGrace, which takes at least two ticks.
void CameraWatcher::reconcileCrying(double now) {
  if (carriedSince_) {
    // Heard again: the detector's start report is on its way.
    if (detector_ && detector_->isCrying()) return;
    const bool live = sourceState_ && sourceState_->kind == ConnectionState::Kind::live;
    const double grace = setup_.tuning.episodeCarryGrace;
    if ((live && now - sourceStateSince_ >= grace) ||
        now - *carriedSince_ >= setup_.tuning.connectHangTimeout + grace) {
      carriedSince_.reset();
      if (crying_) endCrying(now);
    }
    return;
  }
  if (!crying_ || !detector_ || detector_->isCrying()) {
    cryMismatchSince_.reset();
    return;
  }
  // The detector let the episode go without a final report.
  if (!cryMismatchSince_) {
    cryMismatchSince_ = now;
    return;
  }
  if (now - *cryMismatchSince_ >= setup_.tuning.cryMismatchGrace) {
    cryMismatchSince_.reset();
    endCrying(now);
  }
}

// The ended report keeps the last cry time and episode start, with zero confidence and cause cry.
void CameraWatcher::endCrying(double now) {
  crying_ = false;
  emit(CryEpisodeChanged{
      cameraID_, now, CryState{false, lastCryAt_, 0, EpisodeCause::cry, 0, CryState::Change::ended, episodeStartedAt_}});
}

// The newest time wins, so the value never goes backwards when a fresh detector replaces an old
// one.
void CameraWatcher::mergeClassification() {
  if (!detector_) return;
  const auto reported = detector_->lastClassificationAt();
  if (reported && (!lastClassificationAt_ || *reported > *lastClassificationAt_)) {
    lastClassificationAt_ = reported;
  }
}

WatcherSnapshot CameraWatcher::makeSnapshot() {
  mergeClassification();
  // Without a source, or when it cannot tell, the last audio arrival stands in as the frame time.
  std::optional<double> lastFrameAt = source_ ? source_->lastFrameAt() : std::nullopt;
  if (!lastFrameAt) lastFrameAt = media_->audioAt();
  WatcherSnapshot s;
  s.cameraID = cameraID_;
  s.name = camera_.name;
  s.state = state_;
  s.audio = audio_;
  s.detector = detectorHealth_;
  s.lastFrameAt = lastFrameAt;
  s.lastClassificationAt = lastClassificationAt_;
  s.lastCryAt = lastCryAt_;
  s.crying = crying_;
  s.lastError = lastError_;
  s.sourceRestarts = restarts_;
  s.cryCause = cryCause_;
  if (crying_) s.episodeStartedAt = episodeStartedAt_;
  return s;
}

// Runs on the strand; without a callback, events are dropped.
void CameraWatcher::emit(const WatcherEvent& event) {
  if (setup_.onEvent) setup_.onEvent(event);
}

}  // namespace tolly
