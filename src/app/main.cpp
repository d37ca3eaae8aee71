#include "app/HeadlessRunner.h"
#include "app/LaunchOptions.h"
#include "app/MallocTuning.h"
#include "app/tray/TrayRunner.h"
#include "server/Version.h"
#include "server/platform/JournalLogSink.h"
#include "server/platform/SecretStoreChoice.h"
#include "server/platform/UserFolders.h"
#include "server/storage/DataFolder.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Moves the data folder's passwords from its file to the Secret Service.
int moveSecrets(const tolly::LaunchOptions& options) {
  using namespace tolly;
  const auto folder = options.dataDir.value_or(defaultDataFolder());
  try {
    const DataFolder locked(folder);  // Refuses while a hub uses the folder.
    const SecretMove move = moveSecretsToSecretService(locked.path());
    std::puts(move.message.c_str());
    return move.moved ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("Tolly Mac could not open its data folder: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolly;
  mallocTuning::applyAtStart();
  // Held from the first instant, before any thread starts (threads inherit
  // the mask): a SIGINT or SIGTERM that arrives while the hub is still
  // setting up waits for the runner's handler instead of killing it.
  const sigset_t stopSignals = HeadlessRunner::stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  setPlatformLogSink(makePlatformLogSink());
  const std::vector<std::string> arguments(argv, argv + argc);
  LaunchOptions options(arguments, homeFolder());
  if (options.help) {
    std::fputs(launchHelp(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("Tolly Mac %s\n", kVersion);
    return 0;
  }
  if (options.moveSecretsToKeyring) return moveSecrets(options);
  if (options.headless) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return HeadlessRunner(options).run();
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");  // e.g. offscreen, for tests.
  if ((!display || !*display) && (!wayland || !*wayland) && (!platform || !*platform)) {
    std::fputs("Tolly Mac needs a desktop session; run it with --headless to use it without one.\n",
               stderr);
    return 2;
  }
  return runTray(options, argc, argv);
}
