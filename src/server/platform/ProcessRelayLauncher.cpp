#include "server/platform/ProcessRelayLauncher.h"

#include "core/model/AsyncEvent.h"
#include "core/model/ValidUtf8.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace tolly {
namespace {

constexpr std::size_t kLongestLine = 65536;

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void signalPidfd(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }
constexpr int kKillAfterMs = 2000;

// Variables that turn on a library's debug output in the child, which would
// print the camera URLs it opens, logins included.
bool isDebugVariable(std::string_view entry) {
  for (std::string_view prefix : {"GST_DEBUG", "GST_TRACERS", "GST_TRACE", "G_MESSAGES_DEBUG", "MTX_"}) {
    if (entry.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

class ProcessRelayHandle final : public RelayProcessHandle {
public:
  ProcessRelayHandle(pid_t pid, int pidfd, int output, std::function<void(std::string)> onLine)
      : pid_(pid), pidfd_(pidfd), output_(output), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        onLine_(std::move(onLine)) {
    ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }

  ~ProcessRelayHandle() override {
    // Normally the child has ended by now; if not, it must not outlive us.
    request(kKill);
    thread_.join();
    ::close(wake_);
    ::close(output_);
    ::close(pidfd_);
  }

  pid_t pid() const override { return pid_; }
  void terminate() override { request(kTerminate); }

  asio::awaitable<int> waitForExit() override {
    co_await exited_.wait();
    co_return status_;
  }
  bool endedBySignal() const override { return bySignal_; }

private:
  static constexpr std::uint64_t kTerminate = 1;
  static constexpr std::uint64_t kKill = 2;

  void request(std::uint64_t what) {
    const std::uint64_t value = what;
    [[maybe_unused]] auto n = ::write(wake_, &value, sizeof value);
  }

  void run() {
    pthread_setname_np(pthread_self(), "relay-output");
    bool exited = false;
    bool outputOpen = true;
    bool terminating = false;
    int status = -1;
    bool bySignal = false;
    while (!exited || outputOpen) {
      pollfd fds[3] = {{output_, POLLIN, 0}, {pidfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Once the child has ended, what is left in the pipe is read and that
      // is all: a grandchild holding the pipe open must not keep us here.
      const int timeout = exited ? 0 : terminating ? kKillAfterMs : -1;
      const int ready = ::poll(outputOpen ? fds : fds + 1, outputOpen ? 3 : 2, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && !exited) {  // Still running 2 s after SIGTERM.
        signalPidfd(pidfd_, SIGKILL);
        terminating = false;
        continue;
      }
      if (outputOpen) outputOpen = readOutput();
      if (exited) break;
      if (fds[2].revents & POLLIN) {
        std::uint64_t asked = 0;
        [[maybe_unused]] auto n = ::read(wake_, &asked, sizeof asked);
        if (asked >= kKill) signalPidfd(pidfd_, SIGKILL);
        else if (!terminating) signalPidfd(pidfd_, SIGTERM);
        terminating = true;
      }
      if (fds[1].revents & POLLIN) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) == 0) {
          status = info.si_status;
          bySignal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
          exited = true;
        }
      }
    }
    if (!buffer_.empty() && !discarding_) onLine_(validUtf8(buffer_));
    status_ = status;
    bySignal_ = bySignal;
    exited_.set();
  }

  // Reads what the pipe holds; false at its end.
  bool readOutput() {
    char chunk[8192];
    while (true) {
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      std::string_view data(chunk, static_cast<std::size_t>(n));
      while (!data.empty()) {
        const auto end = data.find('\n');
        const auto piece = data.substr(0, end);
        if (!discarding_) buffer_.append(piece);
        if (buffer_.size() > kLongestLine) {
          // A line this long is not a log line: drop it up to its end.
          buffer_.clear();
          discarding_ = true;
        }
        if (end == std::string_view::npos) break;
        if (!discarding_) onLine_(validUtf8(buffer_));
        buffer_.clear();
        discarding_ = false;
        data.remove_prefix(end + 1);
      }
    }
  }

  const pid_t pid_;
  const int pidfd_;
  const int output_;
  const int wake_;
  const std::function<void(std::string)> onLine_;
  // The reading thread's own.
  std::string buffer_;
  bool discarding_ = false;
  int status_ = -1;  // Written before exited_ is set.
  std::atomic<bool> bySignal_{false};  // Likewise.
  AsyncEvent exited_;
  std::thread thread_;
};

// Closes its descriptor when it goes.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
  int fd;
};

}  // namespace

ProcessRelayLauncher::ProcessRelayLauncher() : spawner_("relay-spawn") {}

std::vector<std::string> ProcessRelayLauncher::childEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> kept;
  for (const auto& entry : environment) {
    if (!isDebugVariable(entry)) kept.push_back(entry);
  }
  return kept;
}

std::shared_ptr<RelayProcessHandle> ProcessRelayLauncher::launch(const std::filesystem::path& binary,
                                                                 const std::filesystem::path& config,
                                                                 const std::filesystem::path& workingDirectory,
                                                                 std::function<void(std::string)> onLine) {
  // Everything the child touches is made before fork: after it, only calls
  // that are safe in the child of a threaded process.
  std::vector<std::string> own;
  for (char** entry = environ; entry && *entry; ++entry) own.emplace_back(*entry);
  const std::vector<std::string> environment = childEnvironment(own);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string program = binary.string();
  const std::string configPath = config.string();
  const std::string folder = workingDirectory.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(configPath.c_str()), nullptr};

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw RelayLaunchError(std::strerror(errno));
  Descriptor outRead{output[0]}, outWrite{output[1]};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw RelayLaunchError(std::strerror(errno));
  Descriptor reportRead{report[0]}, reportWrite{report[1]};
  Descriptor devNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (devNull.fd < 0) throw RelayLaunchError(std::strerror(errno));

  auto forked = std::make_shared<std::promise<pid_t>>();
  auto result = forked->get_future();
  const pid_t parent = ::getpid();
  spawner_.post([&, forked] {
    const pid_t pid = ::fork();
    if (pid != 0) {
      forked->set_value(pid < 0 ? -errno : pid);
      return;
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // The hub ended before the line above.
    int failure = 0;
    if (::dup2(devNull.fd, 0) < 0 || ::dup2(outWrite.fd, 1) < 0 || ::dup2(outWrite.fd, 2) < 0 ||
        ::chdir(folder.c_str()) != 0) {
      failure = errno;
    } else {
      // Everything else the hub holds closes at exec, the report pipe too.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(program.c_str(), argv, envp.data());
      failure = errno;
    }
    [[maybe_unused]] auto n = ::write(reportWrite.fd, &failure, sizeof failure);
    ::_exit(127);
  });
  // The job captures this frame: wait for it whatever happens.
  const pid_t pid = result.get();
  if (pid < 0) throw RelayLaunchError(std::strerror(-pid));
  outWrite.reset();
  reportWrite.reset();
  int failure = 0;
  ssize_t got;
  do {
    got = ::read(reportRead.fd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    throw RelayLaunchError(std::strerror(failure));
  }
  const int pidfd = openPidfd(pid);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw RelayLaunchError(std::strerror(error));
  }
  return std::make_shared<ProcessRelayHandle>(pid, pidfd, outRead.release(), std::move(onLine));
}

}  // namespace tolly
