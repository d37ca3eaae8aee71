/*
 * Runs the Python fake camera tool under ChildProcess and talks to it by lines. The constructor
 * turns Options into command-line flags and waits for a "READY <url>" line; command() writes one
 * command and waits for "OK <command>"; nextPlayStart() reads "PLAYING <seconds>" lines. Every
 * reader shares the one stdout stream, so lines a waiter does not want are consumed and dropped.
 * Failures throw std::runtime_error with the tool's stderr attached.
 */
#include "support/FakeCamera.h"
#include "support/TestKeys.h"
#include "support/TestPaths.h"

#include <csignal>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace tolly::test {
namespace {

using namespace std::chrono_literals;

// Debian's GObject bindings exist only for the system interpreter.
constexpr const char* kPython = "/usr/bin/python3";
const std::string kScript = tolly::test::sourcePath("tools/fake-camera/fake_camera.py");

// Generous: the first run on a machine builds GStreamer's plugin registry.
constexpr auto kReadyWait = 20s;
constexpr auto kCommandWait = 10s;

// Keeps letters, digits and -._~ and writes every other byte as %XX in upper-case hex, so
// "p@ss:word" becomes "p%40ss%3Aword" and cannot break the URL's user:password@ part. The 4-byte
// buffer holds '%', two digits and the terminator.
std::string percentEncoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string withErrors(std::string message, const ChildProcess& process) {
  std::string errors = process.errorOutput();
  if (!errors.empty()) message += "; its stderr:\n" + errors;
  return message;
}

}  // namespace

std::string FakeCamera::unavailableReason() {
  // Computed once per process and then cached. A missing interpreter makes the ChildProcess
  // constructor throw, and its message becomes the reason.
  static const std::string reason = [] {
    try {
      ChildProcess probe({kPython, "-c",
                          "import gi\n"
                          "gi.require_version('Gst', '1.0')\n"
                          "gi.require_version('GstRtspServer', '1.0')\n"
                          "from gi.repository import Gst, GstRtspServer\n"});
      auto status = probe.waitForExit(kReadyWait);
      // A probe still running after kReadyWait gives no status, so it also counts as unavailable;
      // its destructor then ends it.
      if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::string();
      return withErrors(std::string(kPython) +
                            " cannot load the GStreamer RTSP server bindings "
                            "(python3-gi, gir1.2-gst-rtsp-server-1.0; run scripts/setup)",
                        probe);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }();
  return reason;
}

FakeCamera::FakeCamera(Options options) {
  std::vector<std::string> argv{kPython, kScript, "--port", std::to_string(options.port),
                                "--path", options.path};
  // With hang set, no other option reaches the tool.
  if (options.hang) {
    argv.push_back("--hang");
  } else {
    argv.insert(argv.end(), {"--codec", options.codec == Codec::aac ? "aac" : "pcmu"});
    if (options.video) argv.insert(argv.end(), {"--video", "--video-kbps", std::to_string(options.videoKbps)});
    if (!options.audio) argv.push_back("--no-audio");
    if (options.audioFile.empty()) {
      argv.push_back("--tone");
    } else {
      argv.insert(argv.end(), {"--audio", options.audioFile});
      if (options.loop) argv.push_back("--loop");
      if (options.announcePlay) argv.push_back("--announce-play");
    }
    if (!options.user.empty())
      argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
    if (options.tls) {
      // certificate_ is declared before process_, and members are destroyed in reverse order, so
      // the camera process ends before its certificate folder is removed.
      certificate_ = std::make_unique<TempFolder>();
      const auto pem = certificate_->path() / "camera.pem";
      writeSelfSignedCertificate(pem);
      argv.insert(argv.end(), {"--tls-certificate", pem.string()});
    }
  }
  process_ = std::make_unique<ChildProcess>(argv);

  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  // Lines other than READY are skipped, and the remaining time is recomputed on each pass so the
  // whole wait stays within kReadyWait. If this throws, the already built process_ is destroyed
  // and ends the tool.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = process_->readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) {
      throw std::runtime_error(withErrors(
          process_->outputEnded() ? "fake camera exited before it was ready"
                                  : "fake camera not ready within 20 s",
          *process_));
    }
    constexpr std::string_view kReady = "READY ";
    const std::string host = options.tls ? "rtsps://127.0.0.1:" : "rtsp://127.0.0.1:";
    if (line->starts_with(kReady)) {
      url_ = line->substr(kReady.size());
      if (!url_.starts_with(host))
        throw std::runtime_error("fake camera announced an odd URL: " + url_);
      port_ = static_cast<std::uint16_t>(std::stoul(url_.substr(host.size())));
      return;
    }
  }
}

FakeCamera::FakeCamera() : FakeCamera(Options{}) {}

FakeCamera::~FakeCamera() {
  if (frozen_) thaw();  // A stopped process would sit on its SIGTERM.
}  // ~ChildProcess ends the process.

std::string FakeCamera::urlWithCredentials(std::string_view user,
                                           std::string_view password) const {
  const std::size_t host = url_.find("://") + 3;
  return url_.substr(0, host) + percentEncoded(user) + ":" + percentEncoded(password) + "@" + url_.substr(host);
}

std::optional<double> FakeCamera::nextPlayStart(std::chrono::milliseconds timeout) {
  constexpr std::string_view kPlaying = "PLAYING ";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = process_->readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    // Any other line, such as a command reply, is consumed here and lost.
    if (line->starts_with(kPlaying)) return std::stod(line->substr(kPlaying.size()));
  }
}

void FakeCamera::stop() { command("stop"); }
void FakeCamera::start() { command("start"); }
void FakeCamera::muteAudio() { command("mute-audio"); }
void FakeCamera::unmuteAudio() { command("unmute-audio"); }
void FakeCamera::garbleAudio() { command("garble-audio"); }
void FakeCamera::ungarbleAudio() { command("ungarble-audio"); }

void FakeCamera::freeze() {
  process_->signal(SIGSTOP);
  // Recorded so the destructor can send SIGCONT before the process is ended.
  frozen_ = true;
}

void FakeCamera::thaw() {
  process_->signal(SIGCONT);
  frozen_ = false;
}

void FakeCamera::command(std::string_view line) {
  const std::string name(line);
  if (!process_->writeLine(line))
    throw std::runtime_error(withErrors("fake camera no longer reads commands (" + name + ")",
                                        *process_));
  const auto deadline = std::chrono::steady_clock::now() + kCommandWait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto answer = process_->readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!answer)
      throw std::runtime_error(withErrors("fake camera did not confirm " + name, *process_));
    // For stop it waits for exactly "OK stop". Other lines, including play announcements, are
    // skipped, and any line starting with ERR throws.
    if (*answer == "OK " + name) return;
    if (answer->starts_with("ERR"))
      throw std::runtime_error("fake camera refused " + name + ": " + *answer);
  }
}

}  // namespace tolly::test
