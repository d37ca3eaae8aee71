#pragma once

#include "core/model/SerialThread.h"
#include "server/relay/RelayProcess.h"

#include <string>
#include <vector>

namespace tolly {

// Starts the relay as a child process of the hub:
// - fork and exec on one long-lived thread of its own, because the child's
//   parent-death signal (SIGTERM) fires when the thread that forked it ends,
//   not the process: the relay must go when the hub goes, and only then;
// - every descriptor above 2 closed, so the relay never holds the API
//   listener, a phone's connection or the sleep-inhibitor lock;
// - default signal dispositions and an empty mask, standard input from
//   /dev/null, standard output and error into one pipe read as lines;
// - no variable that would make the relay's libraries print what they
//   carry (GStreamer debug output includes camera URLs with their logins).
// Each handle reads its pipe and reaps its child on a thread of its own.
// Must outlive the handles it made.
class ProcessRelayLauncher final : public RelayLauncher {
public:
  ProcessRelayLauncher();
  std::shared_ptr<RelayProcessHandle> launch(const std::filesystem::path& binary,
                                             const std::filesystem::path& config,
                                             const std::filesystem::path& workingDirectory,
                                             std::function<void(std::string)> onLine) override;

  // The hub's environment without the variables above. Pure; any thread.
  static std::vector<std::string> childEnvironment(const std::vector<std::string>& environment);

private:
  SerialThread spawner_;
};

}  // namespace tolly
