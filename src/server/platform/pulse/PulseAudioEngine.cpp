/*
 * Plays audio through one PulseAudio playback stream driven by a threaded mainloop. start() first
 * drops any previous session, then connects a context and a stream. It waits under the mainloop
 * lock until each is ready, fails or the connect timer fires. Any failure tears everything down
 * and throws AudioEngineError. While running, pull_ fills the server's write requests, and losses,
 * moves and suspensions go to the configuration handler. teardown() stops the mainloop thread
 * before releasing anything, so no callback sees a freed object.
 */
#include "server/platform/pulse/PulseAudioEngine.h"

#include "core/audio/AudioEngineError.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace tolly {
namespace {

// Length of the fallback buffer in frames; each frame is a single float because the spec has one
// channel.
constexpr std::size_t kBufferFrames = 16384;
// One frame is one float, so every byte count below is divided by sizeof(float) to get frames.
constexpr pa_sample_spec kSpec{PA_SAMPLE_FLOAT32LE, AudioEngine::kSampleRate, 1};

}  // namespace

PulseAudioEngine::PulseAudioEngine(std::string server, std::string sink)
    : server_(std::move(server)), sink_(std::move(sink)) {}

PulseAudioEngine::~PulseAudioEngine() { teardown(); }

void PulseAudioEngine::attach(PullCallback pull) { pull_ = std::move(pull); }

void PulseAudioEngine::setConfigurationChangeHandler(std::function<void()> handler) {
  std::lock_guard guard(handlerMutex_);
  handler_ = std::move(handler);
}

void PulseAudioEngine::notifyChange() {
  std::lock_guard guard(handlerMutex_);
  if (handler_) handler_();
}

void PulseAudioEngine::lostOutput() {
  // Only a loss after a successful start is news; start() reports its own.
  if (running_.exchange(false)) notifyChange();
}

// Runs on the mainloop thread. The signal wakes waitLocked so that start() re-checks the state; a
// bad state reaches the owner only through lostOutput.
void PulseAudioEngine::contextStateChanged(pa_context* context, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) engine->lostOutput();
  pa_threaded_mainloop_signal(engine->mainloop_, 0);
}

void PulseAudioEngine::streamStateChanged(pa_stream* stream, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) engine->lostOutput();
  pa_threaded_mainloop_signal(engine->mainloop_, 0);
}

void PulseAudioEngine::streamMoved(pa_stream*, void* self) {
  static_cast<PulseAudioEngine*>(self)->notifyChange();
}

void PulseAudioEngine::streamSuspended(pa_stream* stream, void* self) {
  // The callback also fires when the sink resumes, and only the suspended case is reported.
  if (pa_stream_is_suspended(stream) > 0) static_cast<PulseAudioEngine*>(self)->notifyChange();
}

void PulseAudioEngine::connectTimedOut(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  // Callbacks run holding the mainloop lock, so setting this flag cannot race with waitLocked,
  // which then reports PA_ERR_TIMEOUT.
  engine->timedOut_ = true;
  pa_threaded_mainloop_signal(engine->mainloop_, 0);
}

void PulseAudioEngine::streamWantsData(pa_stream* stream, std::size_t bytes, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  // Serves the request in chunks until less than one float remains. For example, 6400 bytes with
  // the server lending 4096 gives 1024 frames, then 576.
  while (bytes >= sizeof(float)) {
    // Rendering straight into the server's own memory block saves a copy
    // and an allocation per request.
    void* data = nullptr;
    std::size_t size = bytes;
    // When the server lends no block, the engine's own buffer is filled instead, and
    // pa_stream_write copies from it. A chunk is then at most buffer_'s size.
    if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) {
      data = engine->buffer_.data();
      size = engine->buffer_.size() * sizeof(float);
    }
    // A trailing partial float is dropped. With 10 bytes asked, 2 frames (8 bytes) are written and
    // the loop ends with 2 left.
    const std::size_t frames = std::min(size, bytes) / sizeof(float);
    if (frames == 0) {
      // Only a block borrowed from the server needs cancelling; the engine's buffer has nothing to
      // release.
      if (data != engine->buffer_.data()) pa_stream_cancel_write(stream);
      return;
    }
    engine->pull_(static_cast<float*>(data), static_cast<std::int64_t>(frames));
    pa_stream_write(stream, data, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    bytes -= frames * sizeof(float);
  }
}

// `state` returns 1 for ready, 0 to keep waiting and -1 for failure. A ready state is checked
// first, so it wins over a timeout that fired meanwhile. The wait releases the lock while asleep,
// which lets callbacks run and signal.
std::string PulseAudioEngine::waitLocked(const std::function<int()>& state) {
  for (;;) {
    const int result = state();
    if (result > 0) return {};
    if (result < 0) return pa_strerror(pa_context_errno(context_));
    if (timedOut_) return pa_strerror(PA_ERR_TIMEOUT);
    pa_threaded_mainloop_wait(mainloop_);
  }
}

void PulseAudioEngine::start() {
  teardown();
  buffer_.assign(kBufferFrames, 0.0f);
  timedOut_ = false;
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) throw AudioEngineError("Out of memory");
  pa_threaded_mainloop_set_name(mainloop_, "tolly-pulse");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Tolly Mac");
  if (context_ == nullptr) {
    teardown();
    throw AudioEngineError("Out of memory");
  }
  pa_context_set_state_callback(context_, &PulseAudioEngine::contextStateChanged, this);
  if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    const std::string error = pa_strerror(pa_context_errno(context_));
    teardown();
    throw AudioEngineError(error);
  }

  // The lock is taken before the thread starts, so no callback can run until waitLocked sleeps,
  // and no state change is missed.
  pa_threaded_mainloop_lock(mainloop_);
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    pa_threaded_mainloop_unlock(mainloop_);
    teardown();
    throw AudioEngineError("Could not start the sound server thread");
  }
  // One deadline, kConnectTimeout from now, covers both the context wait and the stream wait,
  // because the timer is freed only after both.
  pa_time_event* timeout =
      pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(kConnectTimeout * PA_USEC_PER_SEC),
                            &PulseAudioEngine::connectTimedOut, this);
  std::string error = waitLocked([this] {
    const auto state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(state) ? 0 : -1;
  });
  if (error.empty()) {
    stream_ = pa_stream_new(context_, "Live listening", &kSpec, nullptr);
    if (stream_ == nullptr) {
      error = pa_strerror(pa_context_errno(context_));
    } else {
      pa_stream_set_state_callback(stream_, &PulseAudioEngine::streamStateChanged, this);
      pa_stream_set_write_callback(stream_, &PulseAudioEngine::streamWantsData, this);
      pa_stream_set_moved_callback(stream_, &PulseAudioEngine::streamMoved, this);
      pa_stream_set_suspended_callback(stream_, &PulseAudioEngine::streamSuspended, this);
      pa_buffer_attr attributes{};
      // The value -1 leaves maxlength, minreq and fragsize to the server. tlength is the target
      // latency converted to bytes for kSpec.
      attributes.maxlength = static_cast<std::uint32_t>(-1);
      attributes.tlength = static_cast<std::uint32_t>(
          pa_usec_to_bytes(static_cast<pa_usec_t>(kTargetLatency * PA_USEC_PER_SEC), &kSpec));
      // Playback starts with the first write and never pauses to refill:
      // every request is answered in full (silence while the jitter buffer
      // fills), so a server-side start threshold would only add latency.
      attributes.prebuf = 0;
      attributes.minreq = static_cast<std::uint32_t>(-1);
      attributes.fragsize = static_cast<std::uint32_t>(-1);
      if (pa_stream_connect_playback(stream_, sink_.empty() ? nullptr : sink_.c_str(), &attributes,
                                     PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
        error = pa_strerror(pa_context_errno(context_));
      } else {
        error = waitLocked([this] {
          const auto state = pa_stream_get_state(stream_);
          return state == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(state) ? 0 : -1;
        });
      }
    }
  }
  // The timer is freed while the lock is still held, so it cannot fire after start() returns or
  // throws.
  if (timeout != nullptr) pa_threaded_mainloop_get_api(mainloop_)->time_free(timeout);
  // running_ is set only once the stream is ready, so a loss during start() never calls the
  // handler.
  if (error.empty()) running_.store(true);
  pa_threaded_mainloop_unlock(mainloop_);
  if (!error.empty()) {
    teardown();
    throw AudioEngineError(error);
  }
}

void PulseAudioEngine::stop() { teardown(); }

void PulseAudioEngine::teardown() {
  running_.store(false);
  // Once the mainloop thread has stopped, no callback can run: the objects
  // are ours alone.
  if (mainloop_ != nullptr) pa_threaded_mainloop_stop(mainloop_);
  // Callbacks are cleared before disconnecting, so the state changes that the disconnect causes
  // call nothing on this engine.
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (mainloop_ != nullptr) {
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
  }
}

}  // namespace tolly
