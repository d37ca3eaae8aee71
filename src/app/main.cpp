#include "app/HeadlessRunner.h"
#include "app/LaunchOptions.h"
#include "app/MallocTuning.h"
#ifdef TOLLY_TRAY_FACE
#include "app/tray/TrayRunner.h"
#endif
#include "server/Version.h"
#include "server/platform/JournalLogSink.h"
#include "server/platform/SecretStoreChoice.h"
#include "server/platform/UserFolders.h"
#include "server/storage/DataFolder.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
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

#ifndef TOLLY_TRAY_FACE
// The desktop face is a program of its own beside this one, so that a
// headless hub never maps Qt and the libraries it pulls in (about 9 MB).
// Returns only when it cannot be started.
int runTrayProgram(char** argv) {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) self = "tollymac";
  const std::string tray = self.replace_filename("tollymac-tray");
  argv[0] = const_cast<char*>(tray.c_str());
  ::execv(tray.c_str(), argv);
  std::fprintf(stderr,
               "Tolly Mac could not start its desktop face %s (%s); run it with --headless to use it "
               "without one.\n",
               tray.c_str(), std::strerror(errno));
  return 2;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace tolly;
  const std::vector<std::string> arguments(argv, argv + argc);
  LaunchOptions options(arguments, homeFolder());
#ifndef TOLLY_TRAY_FACE
  if (!options.headless && !options.help && !options.version && !options.moveSecretsToKeyring) {
    return runTrayProgram(argv);
  }
#endif
  mallocTuning::applyAtStart();
  // Held from the first instant, before any thread starts (threads inherit
  // the mask): a SIGINT or SIGTERM that arrives while the hub is still
  // setting up waits for the runner's handler instead of killing it.
  const sigset_t stopSignals = HeadlessRunner::stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  setPlatformLogSink(makePlatformLogSink());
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
#ifdef TOLLY_TRAY_FACE
  return runTray(options, argc, argv);
#else
  return 2;  // Not reached: the tray program was started above.
#endif
}
