/*
 * Builds the hub's server on a two-thread event loop with a system clock. It then points the
 * flight recorder at a log in the server's data folder and routes media log lines there. close()
 * undoes this in order: loop, then server, then the log sink, then a last flush.
 */
#include "app/ServerHost.h"

#include "app/HeadlessRunner.h"
#include "app/MallocTuning.h"
#include "core/diagnostics/FlightRecorder.h"
#include "core/media/MediaLog.h"
#include "server/TollyMacServer.h"

#include <unistd.h>

namespace tolly {
namespace {

constexpr std::int64_t kFlightLogBytes = 512 * 1024;
constexpr double kFlightFlushDelay = 2.0;

}  // namespace

ServerHost::ServerHost(const LaunchOptions& options, FaceParts parts)
    : clock_(std::make_shared<SystemClock>(loop_.executor())) {
  TollyMacServer::Dependencies deps;
  deps.context = &loop_.context();
  deps.clock = clock_;
  deps.desktop = std::move(parts.desktop);
  deps.inhibitor = std::move(parts.inhibitor);
  deps.detectorSettings = std::move(parts.detectorSettings);
  server_ = std::make_unique<TollyMacServer>(HeadlessRunner::configFor(options), std::move(deps));
  // Trimmed right after construction, once the start-up allocations have been freed.
  mallocTuning::releaseStartupMemory();

  // The data folder is ours now: keep the engine's history there, so what
  // happened to each camera can be read after the fact.
  FlightRecorder::shared().enablePersistence(
      server_->dataDirectory(),
      std::string("Tolly Mac ") + TollyMacServer::version + " " + parts.face + ", pid " +
          std::to_string(::getpid()),
      kFlightLogBytes, kFlightFlushDelay);
  mediaLog::setSink([](const std::string& line) { FlightRecorder::shared().log(line); });
}

ServerHost::~ServerHost() { close(); }

void ServerHost::close() {
  // server_ is null only after an earlier close, so the destructor's call after an explicit close
  // does nothing.
  if (!server_) return;
  // Stopped first, so the server is destroyed with its loop no longer running.
  loop_.stop();
  server_.reset();
  // Cleared only after the server is gone, so lines logged during its teardown still reach the
  // recorder.
  mediaLog::setSink({});
  FlightRecorder::shared().flush();
}

}  // namespace tolly
