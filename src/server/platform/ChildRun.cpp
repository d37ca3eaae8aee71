/*
 * Runs a short external program without a shell and awaits its end on an asio executor. spawn()
 * starts it with posix_spawnp, standard input and output on /dev/null and standard error on a
 * pipe. runChild reads that pipe and, when the kernel offers a pidfd, races "pipe at end and
 * process exited" against the clock, killing the child on timeout. Each path reaps the child with
 * waitpid, and a Reaper kills and reaps it if the coroutine is abandoned first.
 */
#include "server/platform/ChildRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <variant>

// The hub's own environment, the base that mergedEnvironment copies.
extern char** environ;

namespace tolly {
namespace {

// Cap on kept standard error; reading continues past it and drops the rest, so the child never
// stalls on a full pipe.
constexpr std::size_t kErrorTextLimit = 2048;

struct Spawned {
  pid_t pid = -1;
  int errors = -1;  // Read end of the child's standard error.
};

// posix_spawn rather than fork: nothing of the hub runs in the child.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  // Keeps each inherited entry whose name no override shares, then appends the overrides. Example:
  // environ {PATH=/bin, LANG=x} with {LANG=C, FOO=1} gives {PATH=/bin, LANG=C, FOO=1}.
  std::vector<std::string> merged;
  // An entry without '=' is its own name, since substr up to npos takes the whole string.
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || nameOf(o) == nameOf(entry);
    if (!replaced) merged.push_back(entry);
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

std::variant<Spawned, std::string> spawn(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& overrides) {
  int pipe[2];
  // Both ends are close-on-exec so they leak into no other child; the dup2 onto descriptor 2 gives
  // this child its own copy without the flag.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no signal blocked and SIGPIPE, SIGINT and SIGTERM at their defaults,
  // whatever the hub blocks or ignores.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment = mergedEnvironment(overrides);
  std::vector<char*> envp;
  // envp points into `environment`, which stays alive as a local until posix_spawnp has returned.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error number rather than setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe[1]);
  // With the parent's write end closed, the read end reaches end of file once the child, and any
  // descendant holding it, has exited.
  if (rc != 0) {
    ::close(pipe[0]);
    return std::string(std::strerror(rc));
  }
  return Spawned{pid, pipe[0]};
}

// Example: a child killed by SIGKILL gives signalled with 9; exit(3) gives exited with 3.
ChildResult resultOf(int status) {
  ChildResult r;
  if (WIFSIGNALED(status)) {
    r.kind = ChildResult::Kind::signalled;
    r.status = WTERMSIG(status);
  } else {
    r.kind = ChildResult::Kind::exited;
    r.status = WEXITSTATUS(status);
  }
  return r;
}

// Reads the child's standard error to its end (the child's exit, unless it
// left a descendant holding it), keeping the first bytes.
asio::awaitable<void> collect(asio::posix::stream_descriptor& errors, std::string& text) {
  char buffer[512];
  for (;;) {
    std::error_code ec;
    auto read = errors.async_read_some(asio::buffer(buffer),
                                       asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(read);
    // Any error, end of file included, ends the loop.
    if (ec) co_return;
    if (text.size() < kErrorTextLimit) {
      // Example: with 2000 bytes kept and 512 read, 48 are appended; later reads are drained and
      // dropped.
      text.append(buffer, std::min(n, kErrorTextLimit - text.size()));
    }
  }
}

// A pidfd becomes readable when its process ends; the error is captured, so cancellation also just
// returns.
asio::awaitable<void> exited(asio::posix::stream_descriptor& pidFd) {
  std::error_code ec;
  auto wait = pidFd.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
}

}  // namespace

asio::awaitable<ChildResult> runChild(std::vector<std::string> argv, TollyClock& clock,
                                      double timeLimit, std::vector<std::string> environment) {
  using namespace asio::experimental::awaitable_operators;
  // An empty argv starts nothing.
  if (argv.empty()) co_return ChildResult{ChildResult::Kind::notStarted, 0, "no program", {}};
  auto started = spawn(argv, environment);
  if (auto* why = std::get_if<std::string>(&started)) {
    co_return ChildResult{ChildResult::Kind::notStarted, 0, *why, {}};
  }
  const Spawned child = std::get<Spawned>(started);
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor errors(executor, child.errors);
  // -1 when the kernel has no pidfd_open; the branch below then waits without a time limit.
  const int rawPidFd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));

  // A run abandoned midway (its task cancelled) still ends and reaps its child.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    // Runs whenever the frame is destroyed; it acts only while reaped is false, as when the
    // coroutine is cancelled mid-await.
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);  // Not yet reaped, so the pid is still ours.
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
    }
  } reaper{child.pid};

  std::string errorText;
  bool timedOut = false;
  int status = 0;
  if (rawPidFd >= 0) {
    ::fcntl(rawPidFd, F_SETFD, FD_CLOEXEC);
    // The descriptor now owns rawPidFd and closes it.
    asio::posix::stream_descriptor pidFd(executor, rawPidFd);
    // Both waits are needed: the pipe can close before the exit, or stay open in a descendant
    // after it.
    auto finish = [&]() -> asio::awaitable<void> {
      co_await collect(errors, errorText);
      co_await exited(pidFd);
    };
    // The first operand to finish wins and the other is cancelled; index 1 means the sleep
    // finished first.
    auto race = finish() || clock.sleep(timeLimit);
    auto outcome = co_await std::move(race);
    // The kill goes through the pidfd, which names this process even if its pid were reused;
    // waiting for the pidfd first means the waitpid below returns at once.
    if (outcome.index() == 1) {
      timedOut = true;
      ::syscall(SYS_pidfd_send_signal, rawPidFd, SIGKILL, nullptr, 0);
      auto end = exited(pidFd);
      co_await std::move(end);
    }
    ::waitpid(child.pid, &status, 0);
    reaper.reaped = true;
  } else {
    // No pidfd (a kernel before 5.3): the child is short-lived; reap it.
    auto read = collect(errors, errorText);
    // This path has no time limit, and the waitpid below blocks the thread until the child exits.
    co_await std::move(read);
    ::waitpid(child.pid, &status, 0);
    reaper.reaped = true;
  }
  // A timed-out run ignores the status that waitpid gave.
  ChildResult result = timedOut ? ChildResult{ChildResult::Kind::timedOut, 0, {}, {}}
                                : resultOf(status);
  result.errorText = std::move(errorText);
  co_return result;
}

}  // namespace tolly
