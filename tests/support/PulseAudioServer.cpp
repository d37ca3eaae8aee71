/*
 * Runs a pulseaudio daemon as a child process with one null sink and a unix socket in the object's
 * temporary folder. The daemon counts as ready once that socket accepts a connection. start and
 * stop can be repeated on the same socket. pause freezes or resumes the process by signal, and
 * removeSink unloads the sink through pactl on the same socket.
 */
#include "support/PulseAudioServer.h"

#include <signal.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <filesystem>

namespace tolly::test {
namespace {

// A successful connect is the readiness test. A failed socket() counts as not ready, and the
// descriptor is closed either way.
bool acceptsConnections(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes, so the zero-initialised struct keeps a terminating
  // zero.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

}  // namespace

std::optional<std::string> PulseAudioServer::unavailableReason() {
  for (const char* program : {"/usr/bin/pulseaudio", "/usr/bin/pactl"}) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) + " is missing (scripts/setup installs pulseaudio and pulseaudio-utils)";
    }
  }
  return std::nullopt;
}

PulseAudioServer::PulseAudioServer() {
  std::filesystem::create_directories(folder_.path() / "runtime");
  start();
}

PulseAudioServer::~PulseAudioServer() { stop(); }

std::string PulseAudioServer::serverString() const { return "unix:" + (folder_.path() / "socket").string(); }

void PulseAudioServer::start() {
  const std::string socket = (folder_.path() / "socket").string();
  // The old socket file from an earlier start is removed, so the new server can bind the same
  // path.
  std::filesystem::remove(socket);
  // -n: none of the machine's default modules (no real devices, no
  // suspend-on-idle); HOME and the runtime folder keep its cookie and state
  // inside the test's folder.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                               "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                               "--log-target=stderr", "-L",
                               std::string("module-null-sink sink_name=") + kSink +
                                   " format=float32le rate=16000 channels=1",
                               "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket},
      std::vector<std::string>{"HOME=" + folder_.path().string(),
                               "PULSE_RUNTIME_PATH=" + (folder_.path() / "runtime").string(),
                               "PULSE_STATE_PATH=" + (folder_.path() / "runtime").string(),
                               "XDG_CONFIG_HOME=" + folder_.path().string()});
  // The server counts as ready once the socket accepts; "pulseaudio" names it in waitUntilReady's
  // messages.
  server_->waitUntilReady([&] { return acceptsConnections(socket); }, "pulseaudio");
}

void PulseAudioServer::stop() {
  // With no server running this does nothing, so the destructor may follow an explicit stop().
  if (server_) server_->terminate();
  server_.reset();
}

void PulseAudioServer::pause(bool paused) {
  // Does nothing when stopped. SIGSTOP cannot be caught, so the server stays frozen until SIGCONT.
  if (server_) ::kill(server_->pid(), paused ? SIGSTOP : SIGCONT);
}

void PulseAudioServer::removeSink() {
  // The module is named rather than given by index, so the one null sink loaded by start is
  // unloaded.
  ChildProcess pactl({"/usr/bin/pactl", "--server=" + serverString(), "unload-module", "module-null-sink"});
  const auto status = pactl.wait();
  // A missing status and a nonzero exit both throw with what pactl wrote to stderr.
  if (!status || *status != 0) throw std::runtime_error("pactl unload-module failed: " + pactl.errorOutput());
}

}  // namespace tolly::test
