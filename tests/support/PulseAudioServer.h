#pragma once

// A private PulseAudio server for one test: its own runtime folder and
// socket in a temporary folder, one null sink "tolly_test" of mono float32
// at 16 kHz (so what reaches it is exactly what was played), no other
// modules. Stopped by its pid.
//
// Owned and driven by one test thread; every wait is bounded.

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <memory>
#include <optional>
#include <string>

namespace tolly::test {

class PulseAudioServer {
public:
  static constexpr const char* kSink = "tolly_test";
  static constexpr const char* kMonitor = "tolly_test.monitor";

  // Why it cannot run here, or nullopt when it can.
  static std::optional<std::string> unavailableReason();

  // Starts it. Throws std::runtime_error when it does not get ready in time.
  PulseAudioServer();
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  // "unix:<socket>", for the client library's server argument.
  std::string serverString() const;
  void start();  // Again, on the same socket.
  void stop();
  // Unloads the null sink, leaving the server without any sink.
  void removeSink();
  // Freezes the running server (SIGSTOP) or lets it go on (SIGCONT), as a
  // machine too busy to schedule it would.
  void pause(bool paused);

private:
  TempFolder folder_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace tolly::test
