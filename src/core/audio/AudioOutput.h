#pragma once

#include "core/audio/AudioEngine.h"
#include "core/audio/OutputHealth.h"
#include "core/audio/RenderShared.h"
#include "core/model/AudioChunk.h"
#include "core/model/Broadcast.h"
#include "core/model/TollyClock.h"
#include "core/model/UUID.h"

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace tolly {

class FlightRecorder;

// Plays one camera's decoded sound on the computer's speakers with low,
// bounded latency, for live listening.
//
// The producer (a camera's audio thread, submit()) writes into a lock-free
// ring; the engine's real-time callback pulls through the jitter buffer and
// ramps the gain. A health check every 2 s restarts an engine that stopped.
//
// Threads: start(), stop(), setSource(), setSpeakerOpen(), setVolume() and
// the readers from any thread; submit() from one producer thread at a time.
// The health check and configuration changes run on the control strand.
class AudioOutput {
public:
  static constexpr double kHealthCheckInterval = 2.0;

  // The process-wide output with a PulseAudio engine, made on first use and
  // never released. Defined by the tolly_pulse_audio library: only hosts
  // that link it (the tray face, tests) have it, so the headless hub never
  // loads the sound client library.
  static AudioOutput& shared();

  // `clock` runs the health timer, whose checks run on a strand of
  // `control`; both must outlive the output. `manageSession` has no effect
  // on Linux. A null `recorder` means the shared flight recorder.
  AudioOutput(std::unique_ptr<AudioEngine> engine, TollyClock& clock, asio::any_io_executor control,
              bool manageSession = true, FlightRecorder* recorder = nullptr);
  ~AudioOutput();  // Stops the engine and the health timer.
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Starts playing (silence until a source is fed). Throws AudioEngineError
  // after publishing `failed`; the health check keeps retrying either way.
  void start();
  void stop();

  // The camera to play, or none. Audio queued from the previous one is
  // never played.
  void setSource(std::optional<UUID> camera);
  // Producer thread. Plays the chunk if `from` is the current source.
  void submit(const AudioChunk& chunk, const UUID& from);
  // Ramps the gain to the volume (open) or to 0 (closed) over 15 ms.
  void setSpeakerOpen(bool open);
  // 0...1 (clamped), default 1; heard while the speaker is open.
  void setVolume(float volume);

  // Current value first, 64 newest kept.
  Subscription<OutputHealth> health() { return health_.subscribe(); }
  OutputHealth currentHealth() const { return health_.latest(); }
  bool isSpeakerOpen() const;
  std::optional<UUID> source() const;
  float volume() const;
  float outputLevelDB() const { return render_->outputLevelDB.load(); }
  AudioEngine& currentEngine() { return *engine_; }
  // The render state, for statistics (drops, underruns, rendered frames).
  const RenderShared& renderState() const { return *render_; }

private:
  struct Liveness;

  void log(const std::string& event, std::optional<UUID> camera = std::nullopt);
  void scheduleHealthCheckLocked();
  void healthCheck();
  void configurationChanged();
  void restartLocked(const std::string& reason);
  void applyGainLocked();

  // Constant after construction.
  TollyClock& clock_;
  asio::strand<asio::any_io_executor> control_;
  FlightRecorder& recorder_;
  const bool manageSession_;
  const std::shared_ptr<RenderShared> render_;  // Shared with the engine's callback.
  const std::shared_ptr<Liveness> liveness_;    // Lets late strand jobs see the output is gone.
  Broadcast<OutputHealth> health_;

  std::mutex lock_;  // Guards engine operations and the fields below.
  std::unique_ptr<AudioEngine> engine_;
  bool wantRunning_ = false;
  bool interrupted_ = false;  // Never set on Linux.
  std::shared_ptr<ScheduledCall> healthTimer_;

  mutable std::mutex producerLock_;  // Guards the fields below; submit() writes under it.
  std::optional<UUID> currentSource_;
  bool speakerOpen_ = false;
  float volume_ = 1;
};

}  // namespace tolly
