#include "app/HeadlessRunner.h"
#include "app/LaunchOptions.h"
#include "server/Version.h"
#include "server/platform/JournalLogSink.h"
#include "server/platform/UserFolders.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace tolly;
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
  if (options.headless) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return HeadlessRunner(options).run();
  }
  LaunchOptions::current = options;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) {
    std::fputs("Tolly Mac needs a desktop session; run it with --headless to use it without one.\n",
               stderr);
    return 2;
  }
  std::fputs("Tolly Mac's tray face is not available in this build; run it with --headless.\n",
             stderr);
  return 2;
}
