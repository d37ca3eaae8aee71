#pragma once

#include "core/model/AsyncSerial.h"
#include "core/model/Task.h"
#include "core/model/TollyClock.h"
#include "server/relay/RelayAPIClient.h"
#include "server/relay/RelayLogFile.h"
#include "server/relay/RelayLogScrubber.h"
#include "server/relay/RelayOptions.h"
#include "server/relay/RelayProcess.h"
#include "server/relay/RelayReader.h"
#include "server/relay/RelaySource.h"
#include "server/relay/RelayStatus.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolly {

// Keeps the relay program running beside the hub for the phones: writes its
// configuration when cameras or phones change, starts it, restarts it with
// back-off when it exits, removes one left over from an earlier run, keeps
// its output (scrubbed) in "relay.log", and polls its API to decide whether
// the hub's own watchers may read through it ("usable"). While it is not,
// watchers read the cameras directly, so the relay never stands between a
// camera and cry detection.
//
// Its loops run on its own strand; the state is read from any thread.
class RelayService {
public:
  static constexpr std::size_t kRecentLines = 100;
  static constexpr double kWriteEvery = 1.5;        // Seconds between configuration writes.
  static constexpr double kSettleAfterWrite = 3.0;  // Before a mismatch counts.

  struct Setup {
    RelayOptions options;
    std::filesystem::path dataDirectory;
    std::optional<std::filesystem::path> binary;  // Absent: no program was found.
    std::shared_ptr<RelayLauncher> launcher;
    RelayProbe probe;
    std::shared_ptr<TollyClock> clock;
    asio::any_io_executor executor;  // The event loop; the service makes its strand.
    asio::any_io_executor blocking;  // For file writes, which wait for the disk.
    std::function<void(const std::string&)> log;  // The hub's status log.
    // The internal user's password; absent: 32 random bytes, base64url.
    std::optional<std::string> internalSecret = {};
    // Asks the relay, where the watchers read it, whether it takes the hub's
    // login before it counts as usable. Absent: the API's answer suffices.
    RelayReadCheck readCheck = {};
  };

  explicit RelayService(Setup setup);
  ~RelayService();  // Call stop() first once configured.
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // The cameras and phones the relay serves. Writes the configuration when it
  // changed (at most every 1.5 s; a later change is written after the pause)
  // and, the first time, removes a stale relay and starts the program and the
  // API polling. Does nothing after stop() or without a program.
  asio::awaitable<void> configure(std::vector<RelaySource> sources, std::vector<RelayReader> readers);

  // Told on the strand whenever `usable` changes, and when the set of paths
  // the relay refused to take changes; it must only schedule work.
  void setOnUsableChanged(std::function<void(bool)> callback);

  // Ends the program (SIGTERM, SIGKILL 2 s later) and waits for it; removes
  // "relay.pid". Idempotent.
  asio::awaitable<void> stop();

  // For the moment the process is ending: SIGTERM to the relay "relay.pid"
  // names, when it is one, and the exit that follows is no crash: the relay
  // is not started again. Reads only that file; any thread.
  void killChildNow();

  // True at once when usable; false at once when off, without a program or
  // stopped; else checks every 0.2 s until it is, or `timeout` seconds.
  asio::awaitable<bool> waitUntilUsable(double timeout);

  RelayStatus status() const;            // Any thread.
  bool isUsable() const;                 // Any thread.
  std::vector<std::string> recentLog() const;  // The newest output lines, scrubbed.
  const std::string& internalSecret() const { return internalSecret_; }
  bool canRun() const { return options_.enabled && binary_.has_value(); }

  // The paths the configuration asks for: every camera's main path, and its
  // substream path when it has one.
  static std::set<std::string> expectedPaths(const std::vector<RelaySource>& sources);

private:
  asio::awaitable<void> writeConfigIfChanged(bool force);
  asio::awaitable<void> deferredWrite(double delay, bool force);
  asio::awaitable<void> killStale();
  asio::awaitable<void> run();
  asio::awaitable<void> probeLoop();
  void onOutput(std::string line);          // Any thread.
  void noteLine(const std::string& line);   // On the strand.
  void setUsable(bool usable);              // On the strand.
  void checkConfigApplied(const std::vector<RelayPathStatus>& paths);  // On the strand.
  std::optional<pid_t> relayInPidFile() const;
  bool isStopped() const;

  // Constant after construction.
  const RelayOptions options_;
  const std::filesystem::path directory_;
  const std::filesystem::path configPath_;
  const std::filesystem::path pidPath_;
  const std::optional<std::filesystem::path> binary_;
  const std::shared_ptr<RelayLauncher> launcher_;
  const RelayProbe probe_;
  const std::shared_ptr<TollyClock> clock_;
  const asio::any_io_executor blocking_;
  const std::function<void(const std::string&)> log_;
  const std::string internalSecret_;
  const RelayReadCheck readCheck_;
  const std::string program_;  // The relay program's file name, for texts.
  asio::strand<asio::any_io_executor> strand_;
  AsyncSerial writes_;  // Configuration writes, one at a time in order.
  RelayLogFile logFile_;

  // On the strand.
  std::vector<RelaySource> sources_;
  std::vector<RelayReader> readers_;
  std::optional<std::string> lastWritten_;
  std::optional<double> lastWriteAt_;
  std::optional<double> lastNudgeAt_;
  bool writePending_ = false;
  bool started_ = false;
  bool hadFailure_ = false;
  std::optional<double> upSince_;
  int probeFailures_ = 0;
  std::set<std::string> refusedPaths_;  // Paths the relay reported it could not take.
  std::function<void(bool)> onUsableChanged_;

  mutable std::mutex lock_;  // Guards the fields below; any thread.
  std::shared_ptr<const RelayLogScrubber> scrubber_;
  Task loop_;
  Task prober_;
  Task pendingWrite_;
  std::shared_ptr<RelayProcessHandle> handle_;
  bool stopped_ = false;
  bool ending_ = false;  // killChildNow() ran: no more starts.
  RelayStatus::State state_ = RelayStatus::State::off;
  std::optional<std::string> reason_;
  int restarts_ = 0;
  std::optional<double> nextStartAt_;
  bool usable_ = false;
  std::map<std::string, RelayPathStatus> paths_;
  // Why the running relay does not serve all it was given: its newest file
  // refused, or entries of it left out. Shown as the reason while running.
  std::optional<std::string> configProblem_;
  std::optional<std::string> readProblem_;  // The last read check's refusal.
  std::deque<std::string> recent_;
  std::size_t linesThisRun_ = 0;  // Lines noted since the last launch.
};

}  // namespace tolly
