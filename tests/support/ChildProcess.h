#pragma once

// A helper program run by a test: its stdin and stdout are line channels to
// the test, its stderr is kept in memory for failure messages. The child gets
// no other descriptor of the test process. Every wait is bounded.
//
// Owned and driven by one test thread. The destructor ends the child by its
// pid: SIGTERM, a bounded wait, then SIGKILL.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolly::test {

class ChildProcess {
public:
  // Starts argv[0] (an absolute path) with the test's environment, where
  // `env` entries ("NAME=value") replace or add variables.
  // Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line the child printed, without its newline; absent when the
  // wait ran out or the child's output ended (see outputEnded()).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool outputEnded() const { return outputEnded_; }

  // Reads lines until one equals `line` (or starts with it when `prefix`);
  // returns every line read, the match last. Empty on timeout or end.
  std::vector<std::string> readUntil(const std::string& line, bool prefix = false,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every remaining line until the output ends (bounded).
  std::vector<std::string> readRest(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void signal(int sig);
  // The exit code (128 + signal number when killed by a signal), or absent
  // when it did not exit in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends one line to the child's stdin; false when the child no longer reads.
  bool writeLine(std::string_view line);

  // Closes the child's stdin, so a child that exits at end of input ends.
  void closeInput();

  // The last `limit` bytes the child wrote to stderr.
  std::string errorOutput(std::size_t limit = 4000) const;

  // Waits up to `timeout` for the child to exit; returns its wait status.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // Polls `ready` until it holds. Throws std::runtime_error ("<what> did not
  // get ready: " and the child's stderr) when the child exits first or
  // `bound` passes.
  void waitUntilReady(const std::function<bool()>& ready, const std::string& what,
                      std::chrono::milliseconds bound = std::chrono::seconds(20));

  // Ends the child if it still runs (SIGTERM, up to `grace`, then SIGKILL)
  // and returns its wait status.
  int terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
  pid_t pid_ = -1;
  int pidFd_ = -1;      // Readable once the child exits; -1 when unsupported.
  int input_ = -1;      // Our end of the child's stdin.
  int output_ = -1;     // Our end of the child's stdout.
  int errors_ = -1;     // Memory file the child's stderr goes to.
  std::string pending_; // Output read but not yet returned as a line.
  bool outputEnded_ = false;
  std::optional<int> status_;  // Set once the child is reaped.
};

}  // namespace tolly::test
