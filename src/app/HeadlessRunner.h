#pragma once

#include <csignal>

#include "app/LaunchOptions.h"
#include "server/ServerConfig.h"

namespace tolly {

// The headless face: builds the server from the options, starts it, prints
// the status lines and a health line every 60 s, and stops it cleanly on
// SIGINT or SIGTERM. Runs on the calling thread until the process should end.
class HeadlessRunner {
public:
  explicit HeadlessRunner(LaunchOptions options) : options_(std::move(options)) {}

  // Returns the exit status: 0 after a signal, 1 when the data folder or the
  // listener fails.
  int run();

  // The server configuration these options ask for.
  static ServerConfig configFor(const LaunchOptions& options);
  // The signals that stop the hub (SIGINT, SIGTERM). The entry blocks them
  // before any thread starts; run() takes them once its handler is in place.
  static sigset_t stopSignalSet();

private:
  const LaunchOptions options_;
};

}  // namespace tolly
