/*
 * Detects crying and voice episodes from a camera's audio. The audio thread feeds chunks into a
 * bounded backlog. A worker on the analysis strand drains that backlog one chunk at a time: it
 * builds or rebuilds the classifier as needed, records where each chunk starts in the classifier's
 * frame count, and passes the samples on. Classifier callbacks may arrive on any thread; they turn
 * window frames back into host time and drive the episode tracker, which publishes cry state. A
 * once-per-interval tick on a separate watchdog strand asks the watchdog for rebuilds or stalls,
 * and ends episodes whose feed has stopped. Shared state lives under stateMutex_, and build
 * numbers let callbacks from a replaced or reset classifier be ignored.
 */
#include "core/detection/CryDetector.h"

#include <asio/post.hpp>

#include <cstdio>
#include <exception>
#include <utility>

namespace tolly {
namespace {

// The frame map holds the chunk starts a window may still refer to: a window
// is at most a few seconds behind the audio.
constexpr std::size_t kFrameMapMax = 128;
// Once the map passes 128 entries it is cut back to the newest 64, so the trim runs once every 65
// chunks rather than at each one.
constexpr std::size_t kFrameMapKeep = 64;

// Two-decimal formatting for log lines; 1.5, for example, becomes "1.50".
std::string fixed2(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

// The tick and classifier callbacks capture weak_from_this, so the detector must already be owned
// by a shared_ptr before any of them is set up. No tick runs unless the options give an interval.
std::shared_ptr<CryDetector> CryDetector::create(SoundClassifierFactory factory,
                                                 std::shared_ptr<TollyClock> clock,
                                                 asio::any_io_executor executor, LogSink log,
                                                 Options options) {
  std::shared_ptr<CryDetector> detector(new CryDetector(
      std::move(factory), std::move(clock), std::move(executor), std::move(log), options));
  if (options.tickInterval) detector->scheduleTick(*options.tickInterval);
  return detector;
}

// Analysis work and watchdog work run on two separate strands of one executor, so each kind is
// serialised on its own. Explicit params take precedence over the sensitivity preset.
CryDetector::CryDetector(SoundClassifierFactory factory, std::shared_ptr<TollyClock> clock,
                         asio::any_io_executor executor, LogSink log, const Options& options)
    : factory_(std::move(factory)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      analysisQueue_(asio::make_strand(executor)),
      watchdogQueue_(asio::make_strand(executor)),
      tracker_(options.params ? *options.params
                              : CryDetectionParams::forSensitivity(options.sensitivity)) {}

CryDetector::~CryDetector() {
  {
    std::lock_guard lock(stateMutex_);
    // Cancelled under the lock because each firing tick replaces tickCall_ from the clock's
    // callback.
    if (tickCall_) tickCall_->cancel();
  }
  // The last reference may be dropped inside a classifier callback, on the
  // classifier's own thread; a classifier that joins that thread when
  // destroyed would deadlock there. Its destruction always runs on the
  // analysis queue instead.
  if (classifier_) {
    std::shared_ptr<SoundClassifier> last(std::move(classifier_));
    // The lambda's capture holds the last reference, so the classifier is destroyed when the
    // handler runs on the analysis strand.
    asio::post(analysisQueue_, [last] {});
  }
}

// Each firing reschedules the next tick before posting tick() to the watchdog strand, so the
// cadence does not depend on how long the strand takes. Both closures hold only a weak reference:
// a pending tick never keeps the detector alive and does nothing once it is gone.
void CryDetector::scheduleTick(double interval) {
  auto call = clock_->schedule(interval, [weak = weak_from_this(), interval] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduleTick(interval);
    asio::post(self->watchdogQueue_, [weak] {
      if (auto detector = weak.lock()) detector->tick();
    });
  });
  // Replaced under the lock because the destructor reads this handle to cancel it.
  std::lock_guard lock(stateMutex_);
  tickCall_ = std::move(call);
}

void CryDetector::log(const std::string& line) const {
  if (log_) log_(line);
}

// Caller holds stateMutex_; the snapshot is taken in one step so the cast never mixes two tracker
// states.
CryState CryDetector::cryStateLocked(CryState::Change change) const {
  return {tracker_.crying(),       tracker_.lastQualifyingAt(),
          tracker_.lastConfidence(), tracker_.cause(),
          tracker_.lastQualifyingConfidence(), change,
          tracker_.episodeStartedAt()};
}

// Returns a line only when publish reports a change. The caller logs that line after releasing the
// lock, and an empty string means there is nothing to log.
std::string CryDetector::publishHealthLocked() {
  const DetectorHealth& health = watchdog_.health();
  if (!healthCast_.publish(health)) return {};
  return "detector health -> " + describe(health);
}

// ---- Feeding (audio thread) -------------------------------------------------

void CryDetector::feed(AudioChunk chunk) {
  // Empty chunks are ignored entirely and do not count as flowing audio for the watchdog.
  if (chunk.samples.empty()) return;
  const double now = clock_->now();
  {
    std::lock_guard lock(stateMutex_);
    // The feed time comes from the detector's clock, not the chunk's host time, because tick
    // measures a stopped feed against that same clock.
    watchdog_.notePCM(now);
    lastFeedWallAt_ = now;
  }
  const auto pushed = backlog_.push(std::move(chunk));
  // Logs the first drop and then every hundredth (totals 1, 100, 200, ...), so a sustained
  // overload does not flood the log.
  if (pushed.dropped && (pushed.totalDropped == 1 || pushed.totalDropped % 100 == 0)) {
    log("detector backlog: dropped " + std::to_string(pushed.totalDropped) + " chunks so far");
  }
  // Only a push that found no worker scheduled posts one. The backlog clears that flag when the
  // worker finds it empty.
  if (pushed.startWorker) startWorker();
}

void CryDetector::startWorker() {
  asio::post(analysisQueue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

// Returns when the detector is gone, when the backlog is empty (which unschedules the worker), or
// when a chunk's windows will come later; in that last case the posted continuation in process
// calls drain again.
void CryDetector::drain() {
  std::weak_ptr<CryDetector> weak = weak_from_this();
  // One chunk per strong reference: the owner's release takes effect
  // between chunks.
  for (;;) {
    auto self = weak.lock();
    if (!self) return;
    auto chunk = self->backlog_.takeNext();
    if (!chunk) return;
    // The worker stays scheduled while a chunk waits for its windows, so a
    // feed meanwhile starts no second one: chunks stay in order.
    if (!self->process(*chunk)) return;
  }
}

// ---- Analysis queue -------------------------------------------------------

bool CryDetector::process(const AudioChunk& chunk) {
  // May replace the classifier before this chunk, in which case the chunk is the first one the new
  // classifier sees, at frame 0.
  ensureClassifier();

  const auto n = static_cast<std::int64_t>(chunk.samples.size());
  // hostTime is when the chunk was completed, so it marks the last sample.
  const double end = chunk.hostTime;
  // For example, 1600 samples at 16 kHz ending at hostTime 10.0 start at 9.9.
  const double start = end - static_cast<double>(n) / sampleRate;
  std::uint64_t build = 0;
  {
    std::lock_guard lock(stateMutex_);
    // The level reaches the tracker even with no classifier, so the noise floor keeps following
    // the room while builds fail.
    tracker_.noteLevel(chunk.rmsDB, end);
    if (classifier_) {
      // Records which classifier frame this chunk starts at, so handleWindow can place a window in
      // host time. This is done only while a classifier exists, because frame numbering restarts
      // with each build.
      frameMap_.push_back({analyzerFrame_, start});
      if (frameMap_.size() > kFrameMapMax) {
        frameMap_.erase(frameMap_.begin(), frameMap_.end() - kFrameMapKeep);
      }
      // Captured so that an exception thrown below is charged to this build, the same way its
      // callbacks are checked.
      build = activeBuild_;
    }
  }
  bool later = false;
  if (classifier_) {
    // Its windows may be classified together with other cameras' on the
    // model's own thread; the episode then advances past this chunk only
    // after they have been handled, as when they come at once.
    auto finished = [weak = weak_from_this(), end] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->analysisQueue_, [weak, end] {
        auto detector = weak.lock();
        if (!detector) return;
        detector->finishChunk(end);
        detector->drain();
      });
    };
    try {
      // true leaves finishing the chunk to the callback; false means the chunk is finished right
      // here.
      later = classifier_->analyzeThen(chunk.samples, analyzerFrame_, std::move(finished));
    } catch (const std::exception& e) {
      // A throwing classifier must not take the analysis queue's thread down;
      // it counts as a classifier error and gets rebuilt like one.
      handleError(build, e.what());
    }
    // Advanced even after a throw, so the next chunk's map entry matches the frames the classifier
    // has been given.
    analyzerFrame_ += n;
  }
  // Stops this drain loop while the worker stays scheduled; the continuation posted by finished
  // resumes it.
  if (later) return false;
  finishChunk(end);
  return true;
}

// Moves the episode to the chunk's end, which can expire the hold and end the episode.
// lastAudioEnd_ is the audio time that tick later measures against the tracker's deadline.
void CryDetector::finishChunk(double end) {
  std::optional<CryEpisodeTracker::Event> ended;
  {
    std::lock_guard lock(stateMutex_);
    lastAudioEnd_ = end;
    ended = tracker_.advance(end);
    if (ended) cryCast_.publish(cryStateLocked(CryState::Change::ended));
  }
  if (ended) log("cry episode ended at " + fixed2(ended->at));
}

// A build is needed when a rebuild was requested or a reset changed generation_. The values are
// copied under the lock and acted on outside it.
void CryDetector::ensureClassifier() {
  int generation;
  bool needed;
  bool background;
  std::optional<double> lastAttempt;
  {
    std::lock_guard lock(stateMutex_);
    generation = generation_;
    needed = rebuildRequested_ || classifierGeneration_ != generation_;
    background = backgrounded_;
    lastAttempt = lastBuildAttemptAt_;
  }
  const double now = clock_->now();
  if (!needed && classifier_) return;

  // In the background no build is attempted. An existing classifier is adopted for the new
  // generation by reinstating its build number, which reset had cleared, so its windows count
  // again. rebuildRequested_ stays set, and the deferral is logged only once until the next build.
  if (background) {
    bool alreadyLogged;
    {
      std::lock_guard lock(stateMutex_);
      if (classifier_) {
        // Keep listening with what we have; its windows count again.
        classifierGeneration_ = generation;
        activeBuild_ = classifierBuild_;
      }
      alreadyLogged = std::exchange(deferredBuildLogged_, true);
    }
    if (!alreadyLogged) log("analyzer rebuild deferred: app in background");
    return;
  }
  // A failed build is retried at most every buildRetryInterval.
  if (!classifier_ && !needed && lastAttempt && now - *lastAttempt < buildRetryInterval) return;
  buildClassifier(generation, now);
}

void CryDetector::buildClassifier(int generation, double now) {
  // Setting activeBuild_ to the new number before the classifier exists makes the old classifier's
  // late callbacks fail the build check from here on.
  const std::uint64_t build = nextBuild_++;
  {
    std::lock_guard lock(stateMutex_);
    rebuildRequested_ = false;
    lastBuildAttemptAt_ = now;
    deferredBuildLogged_ = false;
    frameMap_.clear();
    activeBuild_ = build;
  }
  classifier_.reset();  // Outside the lock: its destructor may wait for its thread.
  // Numbering restarts with the new classifier, matching the frame map cleared above.
  analyzerFrame_ = 0;
  classifierGeneration_ = generation;
  classifierBuild_ = build;

  std::weak_ptr<CryDetector> weak = weak_from_this();
  // Each callback carries its build number and only a weak reference, so results from a replaced
  // classifier are ignored and no callback keeps the detector alive.
  SoundClassifierFactory::OnResult onResult = [weak, build](const ClassificationWindow& w) {
    if (auto self = weak.lock()) self->handleWindow(build, w);
  };
  SoundClassifierFactory::OnError onError = [weak, build](const std::string& text) {
    if (auto self = weak.lock()) self->handleError(build, text);
  };

  std::string failure;
  try {
    auto made = factory_.make(std::move(onResult), std::move(onError));
    // The factory returns either a classifier or a failure with a reason; a null classifier also
    // counts as a failure.
    if (auto* classifier = std::get_if<std::unique_ptr<SoundClassifier>>(&made)) {
      classifier_ = std::move(*classifier);
      if (!classifier_) failure = "no classifier was built";
    } else {
      failure = std::get<SoundClassifierFailure>(made).reason;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // On failure activeBuild_ returns to 0. The watchdog reports stalled only when the reason
  // differs from the current stall, so identical repeated failures are logged once.
  if (classifier_) return;

  std::string healthLine;
  bool fresh;
  {
    std::lock_guard lock(stateMutex_);
    activeBuild_ = 0;
    const auto action = watchdog_.noteUnavailable("Sound analysis unavailable: " + failure, now);
    fresh = action.kind == ClassifierWatchdog::Action::Kind::stalled;
    if (fresh) healthLine = publishHealthLocked();
  }
  if (fresh) log("classifier build failed: " + failure);
  if (!healthLine.empty()) log(healthLine);
}

// ---- Classifier callbacks (any thread) -------------------------------------

void CryDetector::handleWindow(std::uint64_t build, const ClassificationWindow& window) {
  const double now = clock_->now();
  bool recovered;
  std::string healthLine;
  int errorsBefore;
  std::optional<CryEpisodeTracker::Event> event;
  bool qualifiedDuringEpisode = false;
  bool causeChanged = false;
  EpisodeCause cause;
  bool background;
  {
    std::lock_guard lock(stateMutex_);
    // Rejects windows from a classifier that has been replaced, or whose stream a reset discarded.
    if (build == 0 || build != activeBuild_) return;
    // The newest chunk that starts at or before the window's end.
    auto mark = frameMap_.rbegin();
    while (mark != frameMap_.rend() && mark->frame > window.endFrame) ++mark;
    // No chunk start lies at or before the window's end, so the window cannot be placed in host
    // time and is dropped without counting as a result.
    if (mark == frameMap_.rend()) return;
    // Example: a chunk that started at frame 32000 at host time 50.0, with a window ending at
    // frame 40000, gives 50.0 + 8000 / 16000 = 50.5.
    const double t =
        mark->hostTime + static_cast<double>(window.endFrame - mark->frame) / sampleRate;

    resultCount_ += 1;
    lastResultAt_ = now;
    // Read and cleared in one step so the recovery line reports how many errors this result ended.
    errorsBefore = std::exchange(errorsSinceResult_, 0);
    recovered = watchdog_.noteResult(now).kind == ClassifierWatchdog::Action::Kind::recovered;
    if (recovered) healthLine = publishHealthLocked();

    const bool wasCrying = tracker_.crying();
    const EpisodeCause causeBefore = tracker_.cause();
    event = tracker_.noteClassification(window.cryConfidence, window.voiceConfidence, t);
    const auto& params = tracker_.params();
    // Recomputed with the tracker's own thresholds to detect a refresh, which the started event
    // does not cover.
    const bool qualified = window.cryConfidence >= params.qualifyConfidence ||
                           (params.voiceEnabled &&
                            window.voiceConfidence >= params.voiceQualifyConfidence);
    const bool started = event && event->kind == CryEpisodeTracker::Event::Kind::started;
    qualifiedDuringEpisode = qualified && wasCrying;
    causeChanged = qualifiedDuringEpisode && tracker_.cause() != causeBefore;
    // A qualifying window during an episode refreshes lastCryAt and confidence.
    if (started || qualifiedDuringEpisode) {
      cryCast_.publish(cryStateLocked(started ? CryState::Change::started : CryState::Change::refreshed));
    }
    // Only a start is logged below; any other event is discarded here.
    if (!started) event.reset();
    cause = tracker_.cause();
    background = backgrounded_;
  }

  if (recovered) {
    log("classifier results flowing");
    if (!healthLine.empty()) log(healthLine);
  }
  if (errorsBefore > 0) {
    log("classifier answering again after " + std::to_string(errorsBefore) + " errors" +
        (background ? " (in background)" : ""));
  }
  if (event) {
    log(std::string(rawValue(cause)) + " episode started at " + fixed2(event->at) +
        " conf " + fixed2(event->confidence) + " voice " + fixed2(window.voiceConfidence));
  } else if (causeChanged) {
    log("episode now crying (was voice)");
  }
}

void CryDetector::handleError(std::uint64_t build, const std::string& text) {
  const double now = clock_->now();
  std::string line;
  bool rebuild = false;
  {
    std::lock_guard lock(stateMutex_);
    if (build == 0 || build != activeBuild_) return;
    errorCount_ += 1;
    // before is the count prior to this error, so the first error after a result is always logged
    // at once.
    const int before = errorsSinceResult_++;
    errorsSinceLog_ += 1;
    watchdog_.noteError(now);

    // After that first one, errors are summarised at most every errorLogInterval, with the number
    // since the last report.
    const bool due =
        before == 0 || !lastErrorLogAt_ || now - *lastErrorLogAt_ >= errorLogInterval;
    if (due) {
      const char* where = backgrounded_ ? " (background)" : "";
      line = errorsSinceLog_ > 1 ? "classifier errors: " + std::to_string(errorsSinceLog_) +
                                       " since last report" + where + ", last: " + text
                                 : std::string("classifier error") + where + ": " + text;
      lastErrorLogAt_ = now;
      errorsSinceLog_ = 0;
    }
    // A rebuild is requested at most every errorRebuildInterval and never in the background; it is
    // carried out at the next processed chunk.
    if (!backgrounded_ &&
        (!lastErrorRebuildAt_ || now - *lastErrorRebuildAt_ >= errorRebuildInterval)) {
      rebuild = true;
      rebuildRequested_ = true;
      lastErrorRebuildAt_ = now;
    }
  }
  if (!line.empty()) log(rebuild ? line + "; rebuilding" : line);
}

// ---- Watchdog queue ---------------------------------------------------------

void CryDetector::tick() {
  const double now = clock_->now();
  std::string text;
  std::string healthLine;
  bool feedStopped = false;
  {
    std::lock_guard lock(stateMutex_);
    // The kind before evaluate chooses the message: a first rebuild from starting or ok, or a
    // repeat while restarting or stalled.
    const auto before = watchdog_.health().kind;
    const auto action = watchdog_.evaluate(now);
    using Kind = ClassifierWatchdog::Action::Kind;
    if (action.kind == Kind::rebuild) {
      rebuildRequested_ = true;  // Done at the next processed chunk.
      if (before == DetectorHealth::Kind::starting || before == DetectorHealth::Kind::ok) {
        text = errorsSinceResult_ == 0 ? "classifier silent while PCM flows"
                                       : "classifier failing (" +
                                             std::to_string(errorsSinceResult_) +
                                             " errors, no results)";
        text += ": rebuilding";
      } else {
        text = "classifier still not answering: rebuilding again";
      }
      // The request stays set, but ensureClassifier defers it until the app is in the foreground.
      if (backgrounded_) text += " (deferred until foreground)";
    } else if (action.kind == Kind::stalled) {
      text = "classifier stalled (" + action.reason + "): Smart fails safe open";
    }
    // Runs every tick; publish decides whether the health actually changed.
    healthLine = publishHealthLocked();

    // No audio for a while: carry the episode's remaining hold over to clock
    // time, so a dead feed cannot keep an episode open forever.
    const auto deadline = tracker_.deadline();
    // Example: last feed at clock 100, audio ending at 40, and a deadline of 52 leave 12 s of
    // hold. The episode is forced to end once now is past 100 + feedStoppedGrace and at least 112.
    if (tracker_.crying() && lastFeedWallAt_ && lastAudioEnd_ && deadline &&
        now - *lastFeedWallAt_ > feedStoppedGrace &&
        now >= *lastFeedWallAt_ + (*deadline - *lastAudioEnd_)) {
      // Ends at the last audio time rather than the clock time, keeping the tracker on the audio
      // time base.
      tracker_.forceEnd(*lastAudioEnd_);
      cryCast_.publish(cryStateLocked(CryState::Change::ended));
      feedStopped = true;
    }
  }
  if (!text.empty()) log(text);
  if (!healthLine.empty()) log(healthLine);
  if (feedStopped) log("cry episode ended (feed stopped)");
}

// ---- Any thread -------------------------------------------------------------

void CryDetector::reset() {
  bool wasCrying;
  {
    std::lock_guard lock(stateMutex_);
    wasCrying = tracker_.crying();
    // A fresh tracker keeps the current params, including the voice setting.
    tracker_ = CryEpisodeTracker(tracker_.params());
    watchdog_.reset();
    // A new generation makes the next processed chunk rebuild the classifier.
    generation_ += 1;
    rebuildRequested_ = true;
    lastFeedWallAt_.reset();
    lastAudioEnd_.reset();
    activeBuild_ = 0;  // Windows already under way describe the old stream.
    cryCast_.publish(CryState{});
    healthCast_.publish(DetectorHealth::starting());
  }
  // Cleared after stateMutex_ is released, so the two locks are never held together.
  backlog_.clear();
  if (wasCrying) log("cry episode ended (reset)");
}

bool CryDetector::voiceEnabled() const {
  std::lock_guard lock(stateMutex_);
  return tracker_.params().voiceEnabled;
}

void CryDetector::setVoiceEnabled(bool enabled) {
  {
    std::lock_guard lock(stateMutex_);
    // Does nothing when the setting is unchanged, so a repeated call logs nothing.
    if (tracker_.params().voiceEnabled == enabled) return;
    auto params = tracker_.params();
    params.voiceEnabled = enabled;
    tracker_.setParams(params);
  }
  log(std::string("open for talking ") + (enabled ? "on" : "off"));
}

bool CryDetector::isBackgrounded() const {
  std::lock_guard lock(stateMutex_);
  return backgrounded_;
}

void CryDetector::setBackgrounded(bool backgrounded) {
  std::string line;
  {
    std::lock_guard lock(stateMutex_);
    if (backgrounded_ == backgrounded) return;
    backgrounded_ = backgrounded;
    if (backgrounded) {
      line = "detector: app in background, analyzer rebuilds wait for foreground";
    } else {
      line = "detector: app in foreground";
      // On return to the foreground, a rebuild is requested only if errors persist or health is
      // not ok; a healthy classifier is kept.
      if (watchdog_.isErroring() || watchdog_.health().kind != DetectorHealth::Kind::ok) {
        rebuildRequested_ = true;
        line += ", rebuilding analyzer (" + std::to_string(errorsSinceResult_) +
                " errors since last result)";
      }
    }
  }
  log(line);
}

// These getters lock because classifier callbacks and the tick update the same fields from other
// threads.
bool CryDetector::isCrying() const {
  std::lock_guard lock(stateMutex_);
  return tracker_.crying();
}

int CryDetector::episodeCount() const {
  std::lock_guard lock(stateMutex_);
  return tracker_.episodes();
}

std::optional<double> CryDetector::lastClassificationAt() const {
  std::lock_guard lock(stateMutex_);
  return lastResultAt_;
}

std::int64_t CryDetector::resultsDelivered() const {
  std::lock_guard lock(stateMutex_);
  return resultCount_;
}

std::int64_t CryDetector::classifierErrorCount() const {
  std::lock_guard lock(stateMutex_);
  return errorCount_;
}

}  // namespace tolly
