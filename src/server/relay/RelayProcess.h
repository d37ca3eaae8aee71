#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace tolly {

// A running relay program, as the relay service sees it.
class RelayProcessHandle {
public:
  virtual ~RelayProcessHandle() = default;
  virtual pid_t pid() const = 0;  // 0 when there is no process.
  // Asks the program to end: SIGTERM, then SIGKILL when it is still running
  // 2 s later. Any thread; nothing happens once it has ended.
  virtual void terminate() = 0;
  // The exit status (the signal's number when a signal ended it). Returns at
  // once when the program has already ended. Any thread.
  virtual asio::awaitable<int> waitForExit() = 0;
  // Once ended: whether a signal ended it (the status is then its number).
  virtual bool endedBySignal() const { return false; }
};

// Why a relay program could not be started; what() is the reason.
struct RelayLaunchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts the relay program. Each complete output line (standard output and
// standard error joined) reaches `onLine`, in order, from a thread of the
// launcher's. Throws RelayLaunchError.
class RelayLauncher {
public:
  virtual ~RelayLauncher() = default;
  virtual std::shared_ptr<RelayProcessHandle> launch(const std::filesystem::path& binary,
                                                     const std::filesystem::path& config,
                                                     const std::filesystem::path& workingDirectory,
                                                     std::function<void(std::string)> onLine) = 0;
};

// Stands in for a program that could not be started: no process, exit -1.
class FailedRelayHandle final : public RelayProcessHandle {
public:
  pid_t pid() const override { return 0; }
  void terminate() override {}
  asio::awaitable<int> waitForExit() override { co_return -1; }
};

}  // namespace tolly
