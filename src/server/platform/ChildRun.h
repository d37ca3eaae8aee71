#pragma once

#include "core/model/TollyClock.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolly {

// How a short-lived child program ended.
struct ChildResult {
  enum class Kind {
    exited,      // `status` is its exit status.
    signalled,   // `status` is the signal that ended it.
    timedOut,    // Killed after the time limit.
    notStarted,  // `error` says why (no such program, ...).
  };
  Kind kind = Kind::exited;
  int status = 0;
  std::string error;      // notStarted: the system's reason.
  std::string errorText;  // What it wrote to standard error (the first 2 KiB).

  bool succeeded() const { return kind == Kind::exited && status == 0; }
};

// Runs `argv` (argv[0] looked up on PATH) with standard input and output on
// /dev/null, collects its standard error and reaps it, on the calling
// coroutine's executor without blocking a thread. A child still running after
// `timeLimit` seconds on `clock` is killed. The arguments reach the child
// as they are: nothing is interpreted by a shell. `environment` entries
// ("NAME=value") replace or add to the hub's own environment.
asio::awaitable<ChildResult> runChild(std::vector<std::string> argv, TollyClock& clock,
                                      double timeLimit, std::vector<std::string> environment = {});

}  // namespace tolly
