/*
 * Owns an audio engine and feeds its real-time callback from a render state shared with that
 * callback. Producers call submit, which writes into the ring only for the current source, under
 * producerLock_; setSource flushes the ring when the source changes. start and stop, under lock_,
 * set wantRunning_, publish health and arm or cancel a periodic timer. Timer ticks and
 * configuration notices are posted to the control strand and reach the object only through
 * Liveness, so they do nothing once it is destroyed. restartLocked restarts a stopped engine while
 * running is wanted.
 */
#include "core/audio/AudioOutput.h"

#include "core/audio/AudioEngineError.h"
#include "core/diagnostics/FlightRecorder.h"
#include "core/diagnostics/Log.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cmath>

namespace tolly {

// Jobs on the control strand (health checks, configuration changes) may run
// after the output is gone; they reach it only through this, under its
// mutex, which the destructor takes to clear `self`.
struct AudioOutput::Liveness {
  std::mutex mutex;
  AudioOutput* self = nullptr;

  void run(const std::function<void(AudioOutput&)>& fn) {
    std::lock_guard guard(mutex);
    // The mutex stays held while fn runs, so the destructor's clear waits for any job in progress,
    // and no job starts on a destroyed output.
    if (self != nullptr) fn(*self);
  }
};

AudioOutput::AudioOutput(std::unique_ptr<AudioEngine> engine, TollyClock& clock, asio::any_io_executor control,
                         bool manageSession, FlightRecorder* recorder)
    : clock_(clock),
      control_(asio::make_strand(std::move(control))),
      recorder_(recorder != nullptr ? *recorder : FlightRecorder::shared()),
      manageSession_(manageSession),
      render_(std::make_shared<RenderShared>()),
      liveness_(std::make_shared<Liveness>()),
      health_(OutputHealth::stopped(), 64),
      engine_(std::move(engine)) {
  liveness_->self = this;
  // The callback holds the render state itself, so a late render after the
  // engine stopped still touches live memory.
  engine_->attach([render = render_](float* out, std::int64_t frames) {
    // Wraps the engine's single buffer as a one-element list, so renderAudio makes no copies.
    float* const buffers[1] = {out};
    renderAudio(*render, buffers, frames, frames);
  });
}

AudioOutput::~AudioOutput() {
  {
    std::lock_guard guard(liveness_->mutex);
    // Released before lock_ is taken: strand jobs take the liveness mutex and then lock_, so
    // taking both here in the reverse order could deadlock.
    liveness_->self = nullptr;
  }
  std::lock_guard guard(lock_);
  wantRunning_ = false;
  if (healthTimer_) healthTimer_->cancel();
  // Dropping the handler keeps the engine from posting configuration notices during or after stop.
  engine_->setConfigurationChangeHandler({});
  engine_->stop();
}

void AudioOutput::log(const std::string& event, std::optional<UUID> camera) {
  static const Logger logger("com.quarnel.tolly", "audio");
  logger.info(event);
  recorder_.log(event, camera);
}

void AudioOutput::start() {
  std::lock_guard guard(lock_);
  wantRunning_ = true;
  // Only posts: the engine's thread must never wait for the control queue,
  // which may be stopping that very engine.
  engine_->setConfigurationChangeHandler([live = liveness_, control = control_] {
    asio::post(control, [live] { live->run([](AudioOutput& output) { output.configurationChanged(); }); });
  });
  try {
    if (!engine_->isRunning()) engine_->start();
  } catch (const std::exception& error) {
    const std::string description = error.what();
    health_.publish(OutputHealth::failed("Audio could not start: " + description));
    log("audio output start failed: " + description);
    // A failed start still arms the health timer, so later checks keep retrying the engine.
    if (!healthTimer_) scheduleHealthCheckLocked();
    // Engine errors are rethrown unchanged; any other exception is converted, so callers see only
    // AudioEngineError.
    if (dynamic_cast<const AudioEngineError*>(&error) != nullptr) throw;
    throw AudioEngineError(description);
  }
  health_.publish(OutputHealth::running());
  log("audio output started");
  if (!healthTimer_) scheduleHealthCheckLocked();
}

void AudioOutput::stop() {
  std::lock_guard guard(lock_);
  wantRunning_ = false;
  if (healthTimer_) healthTimer_->cancel();
  // Clearing the timer makes a healthCheck that is already posted return early.
  healthTimer_.reset();
  engine_->stop();
  health_.publish(OutputHealth::stopped());
  log("audio output stopped");
}

void AudioOutput::scheduleHealthCheckLocked() {
  healthTimer_ = clock_.schedule(kHealthCheckInterval, [live = liveness_, control = control_] {
    asio::post(control, [live] { live->run([](AudioOutput& output) { output.healthCheck(); }); });
  });
}

void AudioOutput::healthCheck() {
  std::lock_guard guard(lock_);
  if (!healthTimer_) return;  // Stopped meanwhile.
  if (wantRunning_ && !interrupted_) {
    if (engine_->isRunning()) health_.publish(OutputHealth::running());
    else restartLocked("health check found engine stopped");
  }
  // Each check schedules the next, so checks recur every kHealthCheckInterval until stop clears
  // healthTimer_.
  scheduleHealthCheckLocked();
}

void AudioOutput::configurationChanged() {
  std::lock_guard guard(lock_);
  log("audio engine configuration changed");
  restartLocked("configuration change");
}

void AudioOutput::restartLocked(const std::string& reason) {
  // Keeps a late notice or check from reviving an engine that stop() or the destructor turned off.
  if (!wantRunning_) return;
  try {
    if (!engine_->isRunning()) engine_->start();
  } catch (const std::exception& error) {
    const std::string description = error.what();
    // The failure is published on every failed attempt, but it is logged only when publish returns
    // true.
    if (health_.publish(OutputHealth::failed("Audio stopped and could not restart: " + description))) {
      log("audio restart failed (" + reason + "): " + description);
    }
    return;
  }
  interrupted_ = false;
  if (health_.publish(OutputHealth::running())) log("audio output running again (" + reason + ")");
}

void AudioOutput::setSource(std::optional<UUID> camera) {
  {
    std::lock_guard guard(producerLock_);
    // Selecting the same camera again keeps whatever is already buffered.
    if (camera == currentSource_) return;
    currentSource_ = camera;
    // Under the producer lock: no chunk of the old camera can be written
    // after this point, and all before it are skipped.
    render_->ring.flush();
  }
  // Logs only the first 8 characters of the camera id.
  log("audio source -> " + (camera ? camera->string().substr(0, 8) : std::string("none")), camera);
}

void AudioOutput::submit(const AudioChunk& chunk, const UUID& from) {
  std::lock_guard guard(producerLock_);
  // Chunks from any other camera, or any chunk while no source is set, are dropped without notice.
  if (!currentSource_ || *currentSource_ != from) return;
  render_->ring.write(chunk.samples.data(), static_cast<std::int64_t>(chunk.samples.size()));
}

// Sets only the target; the render callback ramps gainCurrent toward it. Callers hold
// producerLock_.
void AudioOutput::applyGainLocked() { render_->gainTarget.store(speakerOpen_ ? volume_ : 0.0f); }

void AudioOutput::setSpeakerOpen(bool open) {
  bool changed = false;
  {
    std::lock_guard guard(producerLock_);
    changed = speakerOpen_ != open;
    speakerOpen_ = open;
    applyGainLocked();
  }
  if (changed) log(std::string("speaker ") + (open ? "open" : "closed"));
}

void AudioOutput::setVolume(float volume) {
  std::lock_guard guard(producerLock_);
  // std::clamp would pass NaN through, so NaN maps to silence; 1.4 becomes 1 and -0.2 becomes 0.
  volume_ = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
  applyGainLocked();
}

std::optional<UUID> AudioOutput::source() const {
  std::lock_guard guard(producerLock_);
  return currentSource_;
}

bool AudioOutput::isSpeakerOpen() const {
  std::lock_guard guard(producerLock_);
  return speakerOpen_;
}

float AudioOutput::volume() const {
  std::lock_guard guard(producerLock_);
  return volume_;
}

}  // namespace tolly
