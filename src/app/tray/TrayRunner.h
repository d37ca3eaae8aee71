#pragma once

#include "app/LaunchOptions.h"

namespace tolly {

// The tray face: runs the hub with its tray icon and panel until the user
// quits (or SIGINT/SIGTERM, as at logout), then stops the server in order.
// Returns the exit status: 0 after a quit, 1 when another hub holds the
// data folder. Runs on the main thread.
int runTray(const LaunchOptions& options, int& argc, char** argv);

}  // namespace tolly
