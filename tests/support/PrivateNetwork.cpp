/*
 * Builds a throwaway network namespace by running the ip tool as child processes, and runs test
 * work on a thread that has entered it. uniqueName gives each namespace its name. make performs
 * the setup steps and deletes the namespace again if any step fails, and the destructor deletes it
 * when the object goes. unavailableReason makes and removes one probe namespace per process to
 * learn whether this works at all. run joins its thread before it returns, then rethrows the
 * work's exception on the caller's thread.
 */
#include "support/PrivateNetwork.h"

#include "support/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace tolly::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/sbin/ip";

// Runs `ip` with `args`; the empty text on success, else what it said.
std::string ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kIp};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess command(argv);
  // An empty status means the command was still running after ten seconds, which selects the "did
  // not end" text below.
  const auto status = command.waitForExit(10s);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  // The command's own error output is preferred. The whole command line is put in front, so the
  // message names the step that failed.
  std::string said = command.errorOutput();
  if (said.empty()) said = status ? "failed" : "did not end within 10 s";
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  return line + ": " + said;
}

std::string uniqueName() {
  static std::atomic<int> made{0};
  // The pid keeps names apart across test processes and the counter keeps them apart within one.
  // For example, the second name made by pid 4321 ends in "-4321-1".
  return "tolly-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
}

// Makes the namespace `name` with loopback up and `address`/24 on a veth
// pair inside it; the empty text on success, else why not (the namespace is
// then gone again).
std::string make(const std::string& name, const std::string& address) {
  if (auto failed = ip({"netns", "add", name}); !failed.empty()) return failed;
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
      {"addr", "add", address + "/24", "dev", "lan0"},
      {"link", "set", "lan1", "up"},
      {"link", "set", "lan0", "up"},
  };
  for (const auto& step : steps) {
    // "-n name" runs each step inside the namespace, so loopback and both veth ends belong to it
    // and not to the host.
    std::vector<std::string> args{"-n", name};
    args.insert(args.end(), step.begin(), step.end());
    if (auto failed = ip(args); !failed.empty()) {
      ip({"netns", "delete", name});
      return failed;
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> PrivateNetwork::unavailableReason() {
  // The lambda runs only on the first call, under the language's once-only static initialisation.
  // Later calls return the cached answer without probing again.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "needs root for a private network namespace";
    if (::access(kIp, X_OK) != 0) return std::string(kIp) + " is not installed (iproute2)";
    const std::string probe = uniqueName();
    try {
      if (auto failed = make(probe, "192.168.77.2"); !failed.empty()) {
        return "cannot make a network namespace here: " + failed;
      }
    } catch (const std::exception& e) {
      return std::string("cannot make a network namespace here: ") + e.what();
    }
    // Reached only after make succeeded, so the probe namespace exists and is removed here.
    ip({"netns", "delete", probe});
    return std::nullopt;
  }();
  return reason;
}

PrivateNetwork::PrivateNetwork() : name_(uniqueName()) {
  if (auto failed = make(name_, address_); !failed.empty()) throw std::runtime_error(failed);
}

PrivateNetwork::~PrivateNetwork() { ip({"netns", "delete", name_}); }

void PrivateNetwork::run(const std::function<void()>& work) const {
  std::exception_ptr thrown;
  // setns switches only the calling thread, so a fresh thread is used and the caller's thread
  // stays in its own namespace. Capturing by reference holds because join happens before run
  // returns.
  std::thread inside([&] {
    try {
      const std::string path = "/var/run/netns/" + name_;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
      const int entered = ::setns(fd, CLONE_NEWNET);
      // errno is saved before close can overwrite it.
      const int error = errno;
      ::close(fd);
      if (entered != 0) throw std::runtime_error("cannot enter " + path + ": " + std::strerror(error));
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  // The join comes before the rethrow, so `thrown` is written only by the finished thread and read
  // only after it.
  inside.join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tolly::test
