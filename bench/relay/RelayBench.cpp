// The relay's cost per reader and per camera: the built `tolly-relay` serving
// fake cameras (H.264 video and AAC audio, real-time) to `ffmpeg -c copy`
// readers, against the same number of `ffmpeg -c copy` readers of the cameras
// directly.
//
//   relay-bench [--seconds N] [--warmup N] [--only CxR] [--threads] [--relay PROGRAM] [--video-kbps N]
//
// Scenarios: 1 camera with 1, 4 and 8 readers; 4 cameras with 1 reader each
// (--only 4x1: cameras x readers per camera, runs one of them). --threads also lists the relay's CPU per
// thread name, idle and with the readers, to see where a reader's cost goes;
// --relay runs another build of the relay, to compare two builds alternately;
// --video-kbps sets the cameras' video bit rate (128 kbit/s, about one packet
// a frame, unless told; cameras send 1 to 4 Mbit/s, several packets a frame).
// For each, over windows of the same length: the relay's CPU (user + system
// from /proc/<pid>/stat) before any reader and with the readers, its resident
// memory, the camera connections it holds (from /proc/net/tcp), and the CPU of
// one direct reader. "per reader" is the relay's CPU above its idle figure,
// divided by the readers: what each reader adds. The relay
// runs once per scenario with a fresh configuration; cameras and readers are
// separate processes and only the relay and the direct readers are measured.
//
// Goals: one upstream connection per camera whatever the number of readers,
// and the relay's CPU per reader at most that of one direct reader.

#include "core/model/UUID.h"
#include "server/relay/RelayConfigBuilder.h"
#include "server/relay/RelayPaths.h"
#include "server/storage/SecureHash.h"
#include "support/ChildProcess.h"
#include "support/FakeCamera.h"
#include "support/FileText.h"
#include "support/FreePort.h"
#include "support/LoadAverage.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tolly::test::ChildProcess;
using tolly::test::FakeCamera;
using Clock = std::chrono::steady_clock;

const std::string kInternalSecret = "bench-secret";

// User + system CPU seconds of the process so far.
double cpuSeconds(pid_t pid) {
  const std::string stat = tolly::test::fileText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');  // The name may hold spaces and parentheses.
  if (close == std::string::npos) throw std::runtime_error("process " + std::to_string(pid) + " is gone");
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string v; fields >> v;) f.push_back(v);
  if (f.size() < 13) throw std::runtime_error("short /proc/<pid>/stat");
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds per thread name ("comm"), threads of one name together.
std::map<std::string, double> threadSeconds(pid_t pid) {
  std::map<std::string, double> seconds;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    try {
      std::string name = tolly::test::fileText((entry.path() / "comm").string());
      // "appsrc3:src" and "appsrc7:src" are the same kind of thread.
      std::erase_if(name, [](char c) { return c == '\n' || std::isdigit(static_cast<unsigned char>(c)); });
      const std::string stat = tolly::test::fileText((entry.path() / "stat").string());
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::vector<std::string> f;
      for (std::string v; fields >> v;) f.push_back(v);
      if (f.size() < 13) continue;
      seconds[name] += (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    } catch (const std::exception&) {
      // The thread ended between the listing and the read.
    }
  }
  return seconds;
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; in >> key;) {
    if (key == "VmRSS:") {
      long value = 0;
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  throw std::runtime_error("process " + std::to_string(pid) + " is gone");
}

// Established IPv4 connections whose peer is 127.0.0.1:`port` and whose
// owner is one of the sockets of `pid` (the relay's connections to a camera).
int connectionsOf(pid_t pid, std::uint16_t port) {
  std::vector<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ignored;
    const auto target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // Header.
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "01" && peer.size() > 5 && peer.substr(peer.size() - 5) == remote &&
        std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      ++count;
    }
  }
  return count;
}

std::unique_ptr<ChildProcess> reader(const std::string& url) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url,
      "-c", "copy", "-f", "null", "-"});
}

struct Scenario {
  int cameras;
  int readersPerCamera;
};

struct Result {
  Scenario scenario;
  double relayIdlePercent = 0;  // % of one core, before any reader.
  double relayPercent = 0;
  double relayMiB = 0;
  std::vector<int> upstream;  // Per camera.
  double directPercentPerReader = 0;
  std::string load;
  // Per thread name: CPU % of one core idle and with the readers, and the
  // number of such threads with the readers.
  std::map<std::string, std::pair<double, double>> threads;
};

struct Settings {
  int seconds = 20;
  int warmup = 5;
  int onlyCameras = 0;  // 0: every scenario.
  int onlyReaders = 0;
  bool threads = false;
  std::string relay = tolly::test::relayProgram();
  int videoKbps = 128;
};

// Waits until every reader has been running for a while without exiting.
void settle(const std::vector<std::unique_ptr<ChildProcess>>& readers, std::chrono::seconds warmup) {
  const auto until = Clock::now() + warmup;
  while (Clock::now() < until) {
    for (const auto& r : readers) {
      if (r->waitForExit(0ms)) throw std::runtime_error("a reader ended: " + r->errorOutput());
    }
    std::this_thread::sleep_for(200ms);
  }
}

// CPU % of one core of `pids` together over `seconds`.
double measure(const std::vector<pid_t>& pids, int seconds, pid_t memoryOf = 0, double* mib = nullptr) {
  double before = 0;
  for (pid_t p : pids) before += cpuSeconds(p);
  const auto start = Clock::now();
  long peak = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(500ms);
    if (memoryOf) peak = std::max(peak, residentKiB(memoryOf));
  }
  double after = 0;
  for (pid_t p : pids) after += cpuSeconds(p);
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  if (mib) *mib = static_cast<double>(peak) / 1024.0;
  return 100.0 * (after - before) / window;
}

Result run(const Scenario& scenario, const Settings& settings) {
  Result result;
  result.scenario = scenario;
  tolly::test::TempFolder folder;
  std::vector<std::unique_ptr<FakeCamera>> cameras;
  std::vector<tolly::RelaySource> sources;
  for (int i = 0; i < scenario.cameras; ++i) {
    cameras.push_back(
        std::make_unique<FakeCamera>(FakeCamera::Options{.video = true, .videoKbps = settings.videoKbps}));
    sources.push_back({tolly::UUID::random(), cameras.back()->url(), std::nullopt, std::nullopt, std::nullopt});
  }
  const std::string phone = "5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B";
  const std::string token = "bench-token";
  tolly::RelayOptions options;
  options.rtspPort = tolly::test::freeLoopbackPort();
  options.apiPort = tolly::test::freeLoopbackPort();
  options.bindAddress = "127.0.0.1";
  const auto config = folder.path() / "relay.yml";
  std::ofstream(config) << tolly::RelayConfigBuilder::yaml(options, kInternalSecret, sources,
                                                          {{phone, tolly::SecureHash::sha256Hex(token)}});
  ChildProcess relay({settings.relay, config.string()});
  if (relay.readUntil("[API] listener opened", true).empty()) {
    throw std::runtime_error("the relay did not start: " + relay.errorOutput());
  }

  // The relay alone: it may keep main streams pulled with nobody reading.
  std::this_thread::sleep_for(std::chrono::seconds(settings.warmup));
  auto threadsBefore = threadSeconds(relay.pid());
  result.relayIdlePercent = measure({relay.pid()}, settings.seconds);
  const double idleWindow = settings.seconds;
  for (const auto& [name, after] : threadSeconds(relay.pid())) {
    result.threads[name].first = 100.0 * (after - threadsBefore[name]) / idleWindow;
  }

  std::vector<std::unique_ptr<ChildProcess>> readers;
  for (const auto& source : sources) {
    for (int r = 0; r < scenario.readersPerCamera; ++r) {
      readers.push_back(reader("rtsp://" + phone + ":" + token + "@127.0.0.1:" + std::to_string(options.rtspPort) +
                               "/" + tolly::RelayPaths::main(source.id)));
    }
  }
  settle(readers, std::chrono::seconds(settings.warmup));
  threadsBefore = threadSeconds(relay.pid());
  result.relayPercent = measure({relay.pid()}, settings.seconds, relay.pid(), &result.relayMiB);
  for (const auto& [name, after] : threadSeconds(relay.pid())) {
    result.threads[name].second = 100.0 * (after - threadsBefore[name]) / settings.seconds;
  }
  for (const auto& camera : cameras) result.upstream.push_back(connectionsOf(relay.pid(), camera->port()));
  readers.clear();
  relay.terminate();

  // The same number of readers straight from the cameras.
  for (const auto& camera : cameras) {
    for (int r = 0; r < scenario.readersPerCamera; ++r) readers.push_back(reader(camera->url()));
  }
  settle(readers, std::chrono::seconds(settings.warmup));
  std::vector<pid_t> pids;
  for (const auto& r : readers) pids.push_back(r->pid());
  result.directPercentPerReader = measure(pids, settings.seconds) / static_cast<double>(pids.size());
  result.load = tolly::test::loadAverage();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (flag == "--threads") {
      settings.threads = true;
      continue;
    }
    ++i;
    if (flag == "--seconds" && std::sscanf(value, "%d", &settings.seconds) == 1) continue;
    if (flag == "--warmup" && std::sscanf(value, "%d", &settings.warmup) == 1) continue;
    if (flag == "--relay" && *value) {
      settings.relay = value;
      continue;
    }
    if (flag == "--video-kbps" && std::sscanf(value, "%d", &settings.videoKbps) == 1) continue;
    if (flag == "--only" && std::sscanf(value, "%dx%d", &settings.onlyCameras, &settings.onlyReaders) == 2) {
      continue;
    }
    std::fprintf(stderr, "usage: relay-bench [--seconds N] [--warmup N] [--only CxR] [--threads] [--relay PROGRAM]"
                         " [--video-kbps N]\n");
    return 2;
  }
  if (auto why = FakeCamera::unavailableReason(); !why.empty()) {
    std::fprintf(stderr, "relay-bench: %s\n", why.c_str());
    return 1;
  }
  const Scenario scenarios[] = {{1, 1}, {1, 4}, {1, 8}, {4, 1}};
  if (settings.onlyCameras && std::none_of(std::begin(scenarios), std::end(scenarios), [&](const Scenario& s) {
        return s.cameras == settings.onlyCameras && s.readersPerCamera == settings.onlyReaders;
      })) {
    std::fprintf(stderr, "relay-bench: --only takes 1x1, 1x4, 1x8 or 4x1\n");
    return 2;
  }
  std::printf("relay-bench: %d s per window after %d s warm-up; video %d kbit/s; CPU in %% of one core\n",
              settings.seconds, settings.warmup, settings.videoKbps);
  std::printf("%-8s %-8s %10s %10s %11s %10s %14s %10s %s\n", "cameras", "readers", "relay idle", "relay CPU",
              "per reader", "relay MiB", "direct reader", "upstream", "load");
  bool goals = true;
  for (const auto& scenario : scenarios) {
    if (settings.onlyCameras && (scenario.cameras != settings.onlyCameras ||
                                 scenario.readersPerCamera != settings.onlyReaders)) {
      continue;
    }
    try {
      const Result r = run(scenario, settings);
      const int readers = scenario.cameras * scenario.readersPerCamera;
      const double perReader = std::max(0.0, r.relayPercent - r.relayIdlePercent) / readers;
      std::string upstream;
      for (int n : r.upstream) upstream += (upstream.empty() ? "" : ",") + std::to_string(n);
      std::printf("%-8d %-8d %9.2f%% %9.2f%% %10.2f%% %10.1f %13.2f%% %10s %s\n", scenario.cameras, readers,
                  r.relayIdlePercent, r.relayPercent, perReader, r.relayMiB, r.directPercentPerReader,
                  upstream.c_str(), r.load.c_str());
      if (settings.threads) {
        for (const auto& [name, percent] : r.threads) {
          std::printf("    thread %-18s idle %6.2f%%  with readers %6.2f%%\n", name.c_str(), percent.first,
                      percent.second);
        }
      }
      std::fflush(stdout);
      const bool oneUpstream = std::all_of(r.upstream.begin(), r.upstream.end(), [](int n) { return n == 1; });
      goals = goals && oneUpstream && perReader <= r.directPercentPerReader;
    } catch (const std::exception& e) {
      std::printf("%d camera(s) x %d reader(s): failed: %s\n", scenario.cameras, scenario.readersPerCamera, e.what());
      goals = false;
    }
  }
  std::printf("goals (one upstream per camera; relay CPU per reader <= one direct reader): %s\n",
              goals ? "met" : "not met");
  return 0;
}
