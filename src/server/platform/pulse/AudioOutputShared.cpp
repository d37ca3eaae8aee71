// AudioOutput::shared() lives here, beside the engine it needs, so that only
// hosts linking this library load the sound client library.

#include "core/audio/AudioOutput.h"
#include "core/diagnostics/FlightRecorder.h"
#include "core/model/SystemClock.h"
#include "server/platform/pulse/PulseAudioEngine.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <pthread.h>

#include <memory>
#include <thread>

namespace tolly {
namespace {

// The shared output's control queue (health checks, configuration changes)
// on a thread of its own, and the clock of its health timer.
struct SharedAudioHost {
  asio::io_context control;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(control);
  SystemClock clock{control.get_executor()};
  std::thread thread{[this] {
    pthread_setname_np(pthread_self(), "tolly.audio-ctl");
    control.run();
  }};
  AudioOutput output{std::make_unique<PulseAudioEngine>(), clock, control.get_executor(), true,
                     &FlightRecorder::shared()};
};

}  // namespace

AudioOutput& AudioOutput::shared() {
  static auto* host = new SharedAudioHost();  // Never released: threads may use it until exit.
  return host->output;
}

}  // namespace tolly
