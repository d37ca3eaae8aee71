#pragma once

#include <cstdint>
#include <functional>

namespace tolly {

// The platform's audio output as AudioOutput needs it: a stream of mono
// 32-bit float frames at 16 kHz pulled through a real-time callback.
// Owned by one AudioOutput, which serialises start(), stop() and isRunning()
// calls (its control lock); the engine's own threads call the callbacks.
class AudioEngine {
public:
  static constexpr int kSampleRate = 16000;

  // Fills `out` with `frames` frames. Runs on the engine's audio thread and
  // must not allocate, lock or make a system call.
  using PullCallback = std::function<void(float* out, std::int64_t frames)>;

  virtual ~AudioEngine() = default;

  // Set once, before the first start().
  virtual void attach(PullCallback pull) = 0;

  // Called from an engine thread when the output device goes away, changes
  // or fails, so the owner checks the engine again. Must not call back into
  // the engine on that thread. An empty function removes the handler.
  virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;

  // Prepares and starts the output (after stop() or a failure, from
  // scratch). Throws AudioEngineError, and is then not running.
  virtual void start() = 0;
  virtual bool isRunning() const = 0;
  // Idempotent; no callback runs once it returns.
  virtual void stop() = 0;
};

}  // namespace tolly
