/*
 * Runs a helper program as a child, with its stdin and stdout on Unix socket pairs and its stderr
 * in an anonymous memory file, and gives the test bounded line reads and writes, signals and
 * waits. The constructor forks, drops the child's other descriptors and execs, using a
 * close-on-exec pipe to learn whether exec failed. readLine, readUntil and readRest share the
 * pending_ buffer and the outputEnded_ flag. waitForExit caches the reaped status in status_, so
 * terminate, signal and wait stop touching the pid once it is set.
 */
#include "support/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tolly::test {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Milliseconds left until `deadline`, as poll() wants them.
int millisecondsUntil(Clock::time_point deadline) {
  // Truncates and clamps at 0, so 0.9 ms left gives 0. A passed deadline also gives 0 rather than
  // a negative value, which poll() would treat as no timeout.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

namespace {

// The test's environment with `extra` entries replacing those of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  // Extra entries come first, then each inherited entry whose name none of them has: extra
  // {"LANG=C"} over LANG=en_US and PATH=/bin gives LANG=C, PATH=/bin.
  std::vector<std::string> out = extra;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (std::none_of(extra.begin(), extra.end(),
                     [&](const std::string& x) { return name(x) == name(entry); })) {
      out.push_back(entry);
    }
  }
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
  // Socket pairs rather than pipes: send() with MSG_NOSIGNAL cannot raise
  // SIGPIPE in the test when the child has gone.
  int in[2], out[2];
  // SOCK_CLOEXEC keeps these ends out of other programs; the child's ends reach it only through
  // dup2 onto 0 and 1, which clears the flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    throw systemError("socketpair");
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw systemError("socketpair");
  }
  // stderr goes to a memory file, not a pipe: a chatty child can never block
  // on it, and the test reads it only when something failed.
  errors_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
  input_ = in[0];
  output_ = out[0];
  int childIn = in[1], childOut = out[1];

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment = environmentWith(env);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // fork and exec rather than posix_spawn: the child must die with the test
  // (PR_SET_PDEATHSIG), even when the test crashes before its destructor runs.
  int failure[2];  // The child writes its errno here when exec fails.
  if (::pipe2(failure, O_CLOEXEC) != 0) throw systemError("pipe");
  const pid_t parent = ::getpid();
  const int errors = errors_;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died before prctl took effect, the child was already reparented and no death
    // signal will come, so it exits.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(childIn, 0);
    ::dup2(childOut, 1);
    if (errors >= 0) ::dup2(errors, 2);
    // Whatever else the test process holds open (sockets, other children's
    // channels) stays out of the child; the failure pipe closes on exec.
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(failure[1]) - 1, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(failure[1]) + 1, ~0u, 0u);
    ::execve(args[0], args.data(), envp.data());
    // Saved before write can change it; the parent reads these bytes as the exec error.
    const int error = errno;
    (void)!::write(failure[1], &error, sizeof error);
    ::_exit(127);
  }
  // Saved at once, because the close calls below may overwrite errno.
  const int forkError = errno;
  ::close(failure[1]);
  ::close(childIn);
  ::close(childOut);
  int rc = pid_ < 0 ? forkError : 0;
  // read returns 0 after a successful exec, since the only remaining write end closed on exec. A
  // full errno means exec failed, and the child is reaped so no zombie is left.
  if (pid_ > 0) {
    int execError = 0;
    ssize_t n;
    do {
      n = ::read(failure[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof execError)) {
      rc = execError;
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ::close(failure[0]);
  // A throwing constructor gets no destructor call, so the descriptors are closed here.
  if (rc != 0) {
    pid_ = -1;
    closeFd(input_);
    closeFd(output_);
    closeFd(errors_);
    errno = rc;
    throw systemError("cannot start " + argv[0]);
  }
  // Set to -1 when pidfd_open fails; waitForExit then cannot bound its wait.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
  terminate();
  closeFd(input_);
  closeFd(output_);
  closeFd(errors_);
}

// Buffered lines are returned before outputEnded_ is checked, so they survive the end of output;
// an unterminated last fragment is never returned.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (outputEnded_) return std::nullopt;
    pollfd p{output_, POLLIN, 0};
    int ready = ::poll(&p, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors alike end the output.
    if (n <= 0) {
      outputEnded_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::writeLine(std::string_view line) {
  if (input_ < 0) return false;
  std::string data(line);
  data += '\n';
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(input_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::closeInput() { closeFd(input_); }

// pread at an explicit offset leaves the file offset shared with the child's stderr untouched.
// With 10000 bytes and limit 4000 it reads 4000 bytes from offset 6000.
std::string ChildProcess::errorOutput(std::size_t limit) const {
  struct stat st {};
  if (errors_ < 0 || ::fstat(errors_, &st) != 0 || st.st_size <= 0) return {};
  auto size = static_cast<std::size_t>(st.st_size);
  std::size_t from = size > limit ? size - limit : 0;
  std::string text(size - from, '\0');
  ssize_t n = ::pread(errors_, text.data(), text.size(), static_cast<off_t>(from));
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

void ChildProcess::waitUntilReady(const std::function<bool()>& ready, const std::string& what,
                                  std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Each pass waits up to 20 ms for an exit, which doubles as the polling interval; a status means
  // the child died before ready held.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline || waitForExit(std::chrono::milliseconds(20)))
      throw std::runtime_error(what + " did not get ready: " + errorOutput());
  }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  // The cached status keeps later calls from waiting on a pid the system may reuse.
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  if (pidFd_ >= 0) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      pollfd p{pidFd_, POLLIN, 0};
      int ready = ::poll(&p, 1, millisecondsUntil(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      break;
    }
  }
  // Without a pidfd (old kernels) this only reaps a child that has exited.
  int status = 0;
  pid_t done;
  do {
    // With a pidfd the child has exited by now, so this returns promptly. Without one, WNOHANG
    // returns 0 for a running child and the timeout is not honoured.
    done = ::waitpid(pid_, &status, pidFd_ >= 0 ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return std::nullopt;
  status_ = status;
  closeFd(pidFd_);
  return status_;
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ < 0) return -1;
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  if (auto status = waitForExit(grace)) return *status;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  closeFd(pidFd_);
  return status;
}

// On timeout or end, the lines already read are consumed and dropped; rfind(line, 0) == 0 is a
// starts-with test.
std::vector<std::string> ChildProcess::readUntil(const std::string& line, bool prefix,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    auto next = readLine(std::chrono::milliseconds(millisecondsUntil(deadline)));
    if (!next) return {};
    lines.push_back(*next);
    if (prefix ? next->rfind(line, 0) == 0 : *next == line) return lines;
  }
}

std::vector<std::string> ChildProcess::readRest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  while (auto next = readLine(std::chrono::milliseconds(millisecondsUntil(deadline)))) {
    lines.push_back(*next);
  }
  return lines;
}

void ChildProcess::signal(int sig) {
  // Skipped once the child is reaped, so a reused pid is never signalled.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto status = waitForExit(timeout);
  if (!status) return std::nullopt;
  // A child killed by SIGKILL (9) gives 137; exit(3) gives 3.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

}  // namespace tolly::test
