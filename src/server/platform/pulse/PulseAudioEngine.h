#pragma once

#include "core/audio/AudioEngine.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_time_event;
struct timeval;

namespace tolly {

// The speaker output on PulseAudio (and PipeWire's PulseAudio service): one
// playback stream of mono float32 at 16 kHz with a target latency of 40 ms,
// filled from the pull callback on PulseAudio's mainloop thread
// ("tolly-pulse"). A failed context or stream, a moved stream or a suspended
// sink reports a configuration change; the owner then restarts it.
//
// start(), stop() and isRunning() are called by one owner at a time (never
// from a callback); the configuration handler may be set from any thread.
class PulseAudioEngine final : public AudioEngine {
public:
  static constexpr double kTargetLatency = 0.040;
  static constexpr double kConnectTimeout = 5.0;  // For a server that accepts but never answers.

  // `server`: a server string such as "unix:/run/user/1000/pulse/native";
  // empty for the user's own. `sink`: a sink name; empty for the default.
  explicit PulseAudioEngine(std::string server = {}, std::string sink = {});
  ~PulseAudioEngine() override;
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

  void attach(PullCallback pull) override;
  void setConfigurationChangeHandler(std::function<void()> handler) override;
  void start() override;
  bool isRunning() const override { return running_.load(); }
  void stop() override;

private:
  static void contextStateChanged(pa_context* context, void* self);
  static void streamStateChanged(pa_stream* stream, void* self);
  static void streamWantsData(pa_stream* stream, std::size_t bytes, void* self);
  static void streamMoved(pa_stream* stream, void* self);
  static void streamSuspended(pa_stream* stream, void* self);
  static void connectTimedOut(pa_mainloop_api* api, pa_time_event* event, const timeval* when, void* self);

  // Waits (mainloop lock held) until `ready` or a failure; returns the
  // error's description, or an empty string when ready.
  std::string waitLocked(const std::function<int()>& state);
  void lostOutput();
  void notifyChange();
  void teardown();

  // Constant after construction.
  const std::string server_;
  const std::string sink_;

  PullCallback pull_;  // Set before the first start.

  // Owned by the caller of start()/stop(); the mainloop thread touches them
  // only between start and stop, under the mainloop lock.
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool timedOut_ = false;
  std::vector<float> buffer_;  // Used when the server cannot lend one of its own.

  std::atomic<bool> running_{false};

  std::mutex handlerMutex_;  // Guards handler_.
  std::function<void()> handler_;
};

}  // namespace tolly
