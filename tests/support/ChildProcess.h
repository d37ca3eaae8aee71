#pragma once

// A program the test starts, with its standard output read line by line.
// Waits are bounded and fail with a message; the destructor ends the process
// (by its pid) if the test did not.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolly::test {

class ChildProcess {
public:
  // Starts `argv[0]` with `argv`, extra environment entries ("NAME=value")
  // added to the test's own. Standard error goes to the test's standard error.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output, or nullopt at end of output or when
  // `timeout` passes.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads lines until one equals `line` (or starts with it when `prefix`);
  // returns every line read, the match last. Empty on timeout or end.
  std::vector<std::string> readUntil(const std::string& line, bool prefix = false,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every remaining line until the output ends (bounded).
  std::vector<std::string> readRest(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void signal(int sig);
  // The exit status, or nullopt when it did not exit in time (it is killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace tolly::test
