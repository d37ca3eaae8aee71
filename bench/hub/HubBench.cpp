// The whole hub's cost per camera: the built `tollymac --headless` watching
// 0, 1, 4, 8 and 16 fake cameras that play real cry recordings (AAC, looped),
// one fresh hub and data folder per count. After every camera has opened its
// audio and a warm-up, it measures the hub's own process over a window: CPU
// from /proc/<pid>/stat (user + system), resident memory from
// /proc/<pid>/status once a second. The cameras are separate processes and
// are not counted.
//
//   hub-bench [--seconds N] [--warmup N] [--cameras 0,1,4,8,16] [--cry DIR]
//             [--codec aac|pcmu]
//
// The cameras play the .wav files of DIR (default: the full set in
// ../shared/audio/cry) as AAC 48 kHz stereo (default) or G.711 u-law 8 kHz;
// the hub uses the repository's model. The hub's own cost summary of the
// sound model (windows, milliseconds per window, silent windows reused; in
// its flight log) is printed with each run, and beside the hub's CPU per
// camera, the CPU of `ffmpeg` decoding camera 1's stream to 16 kHz mono over
// the same window (a separate client of the same camera).
//
// Prints a table (CPU in % of one core, memory in MiB), where the resident
// memory goes at the end of each window (from /proc/<pid>/smaps), per-camera
// cost from a straight-line fit over the runs with cameras (the idle hub with
// none has not loaded a decoder's pages, so it is shown but not fitted),
// whether growth is roughly linear, and one machine-readable line per run. The machine's load is printed with each run,
// since the figures mean little on a busy machine.

#include "core/model/UUID.h"
#include "server/storage/Store.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/LoadAverage.h"
#include "support/FakeCamera.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tolly::test::fileText;
using tolly::test::loadAverage;

namespace fs = std::filesystem;

const std::string kModel = tolly::test::sourcePath("models/yamnet.tflite");
using namespace std::chrono_literals;
using tolly::test::ChildProcess;
using tolly::test::FakeCamera;
using Clock = std::chrono::steady_clock;

constexpr double kGoalCpuPerCamera = 3.0;   // % of one core.
constexpr double kGoalMiBPerCamera = 40.0;  // Resident.
// Every camera opened: 8 cameras took up to a minute on a busy 2-core machine.
std::chrono::seconds openBound(int cameras) { return 30s + 8s * cameras; }
constexpr double kGoalBaseMiB = 40e6 / (1 << 20);  // The whole hub without cameras: 40 MB.

struct Options {
  int seconds = 60;
  int warmup = 10;
  std::vector<int> cameras{0, 1, 4, 8, 16};
  FakeCamera::Codec codec = FakeCamera::Codec::aac;
  fs::path cryDir = fs::path(TOLLY_SHARED_DIR) / "audio" / "cry";
};

// What /proc says about the hub's memory at one moment, in KiB.
struct MemorySample {
  long rss = 0;
  long rssAnon = 0;
  long rssFile = 0;
  long rssShmem = 0;
  long hwm = 0;  // Peak resident since start.
  int threads = 0;
};

// Where the resident memory is, from /proc/<pid>/smaps, in KiB.
struct MemoryMap {
  long heap = 0;            // The main malloc arena ([heap]).
  long arenas = 0;          // The other malloc arenas: 64 MiB-aligned anonymous heaps.
  long otherAnon = 0;       // Thread stacks, blocks malloc mapped alone, libraries' own maps.
  long libraryPrivate = 0;  // Pages of mapped files written here: relocations, data.
  long libraryShared = 0;   // Pages of mapped files as on disk: code, read-only data.
  int libraries = 0;        // Distinct shared objects mapped.
};

struct Run {
  int cameras = 0;
  double window = 0;      // Seconds measured.
  double cpuPercent = 0;  // Of one core, whole hub.
  long rssMax = 0;        // KiB, over the once-a-second samples.
  MemorySample last;
  MemoryMap map;          // At the end of the window.
  int opened = 0;         // "opened audio" lines: more than `cameras` means reconnects.
  double machineBusy = 0; // % of all cores busy during the window, anyone's work.
  std::string loadBefore;
  std::string loadAfter;
  std::string health;     // The hub's last health line, if one came.
  std::string soundModel; // The hub's last "Sound model: ..." flight log line.
  std::optional<double> ffmpegPercent;  // Of one core: ffmpeg decoding camera 1's stream.
};

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// The codec as the hub's "opened audio=" line names it.
const char* codecName(FakeCamera::Codec c) { return c == FakeCamera::Codec::aac ? "aac" : "pcm_mulaw"; }

// The last cost summary the hub's sound model wrote to the flight log.
std::string lastSoundModelLine(const std::string& log) {
  const auto at = log.rfind("Sound model: ");
  if (at == std::string::npos) return {};
  return log.substr(at, log.find('\n', at) - at);
}

// User + system CPU seconds of the process so far.
double cpuSeconds(pid_t pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read /proc/<pid>/stat");
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string v; fields >> v;) f.push_back(v);
  if (f.size() < 13) throw std::runtime_error("short /proc/<pid>/stat");
  // f[0] is field 3 (state); utime and stime are fields 14 and 15.
  const double ticks = std::stod(f[11]) + std::stod(f[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

MemorySample memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  MemorySample m;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    words >> key >> value;
    if (key == "VmRSS:") m.rss = value;
    else if (key == "RssAnon:") m.rssAnon = value;
    else if (key == "RssFile:") m.rssFile = value;
    else if (key == "RssShmem:") m.rssShmem = value;
    else if (key == "VmHWM:") m.hwm = value;
    else if (key == "Threads:") m.threads = static_cast<int>(value);
  }
  if (m.rss == 0) throw std::runtime_error("hub process gone (no VmRSS)");
  return m;
}

// Busy and total jiffies of the whole machine, all cores.
std::pair<double, double> machineTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double total = 0, idle = 0, v = 0;
  for (int i = 0; i < 8 && in >> v; ++i) {
    total += v;
    if (i == 3 || i == 4) idle += v;  // idle, iowait
  }
  return {total - idle, total};
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

MemoryMap memoryMap(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  MemoryMap m;
  enum class Kind { heap, arena, anon, file, other } kind = Kind::other;
  std::vector<std::string> libraries;
  long rss = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.empty()) continue;
    if (first.back() != ':') {  // "start-end perms offset dev inode [name]": a new mapping.
      std::string perms, offset, device, inode, name;
      words >> perms >> offset >> device >> inode;
      std::getline(words >> std::ws, name);
      const unsigned long start = std::stoul(first.substr(0, first.find('-')), nullptr, 16);
      if (name == "[heap]") kind = Kind::heap;
      else if (name.empty()) kind = start % (64ul << 20) == 0 ? Kind::arena : Kind::anon;
      else if (name.front() == '/') kind = Kind::file;
      else kind = Kind::other;  // [stack], [vdso], ...
      if (kind == Kind::file && name.find(".so") != std::string::npos) libraries.push_back(name);
      continue;
    }
    long value = 0;
    words >> value;
    if (first == "Rss:") {
      rss = value;
      if (kind == Kind::heap) m.heap += value;
      else if (kind == Kind::arena) m.arenas += value;
      else if (kind == Kind::anon || kind == Kind::other) m.otherAnon += value;
    } else if (first == "Anonymous:" && kind == Kind::file) {
      m.libraryPrivate += value;
      m.libraryShared += rss - value;
    }
  }
  std::sort(libraries.begin(), libraries.end());
  m.libraries = static_cast<int>(std::unique(libraries.begin(), libraries.end()) - libraries.begin());
  return m;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Both flight log files: the current one may have just rolled over.
std::string flightLog(const fs::path& data) {
  return fileText(data / "flight.prev.log") + fileText(data / "flight.log");
}

std::vector<std::string> cryRecordings(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".wav") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Reads the hub's status lines while waiting, so its pipe never fills, and
// keeps the last health line. Throws when the hub has exited.
class HubOutput {
public:
  explicit HubOutput(ChildProcess& hub) : hub_(hub) {}

  void drainUntil(Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return;
      auto line = hub_.readLine(left);
      if (line) {
        if (line->starts_with("Health: ")) health_ = *line;
      } else if (hub_.outputEnded()) {
        throw std::runtime_error("the hub exited; its stderr:\n" + hub_.errorOutput());
      }
    }
  }

  const std::string& health() const { return health_; }

private:
  ChildProcess& hub_;
  std::string health_;
};

Run measure(int cameraCount, const Options& options, const std::vector<std::string>& recordings) {
  Run run;
  run.cameras = cameraCount;
  run.loadBefore = loadAverage();

  tolly::test::TempFolder tmp;
  const fs::path data = tmp.path() / "data";
  std::vector<std::unique_ptr<FakeCamera>> cameras;
  std::vector<tolly::UUID> ids;
  {
    tolly::Store store(data);  // Holds the folder lock: gone before the hub starts.
    for (int i = 0; i < cameraCount; ++i) {
      cameras.push_back(std::make_unique<FakeCamera>(FakeCamera::Options{
          .codec = options.codec,
          .audioFile = recordings[static_cast<std::size_t>(i) % recordings.size()],
          .loop = true}));
      ids.push_back(tolly::UUID::random());
      auto saved = store.upsertCamera({ids.back(), "Room " + std::to_string(i + 1),
                                       cameras.back()->url()});
      if (!saved.saved()) throw std::runtime_error("cannot store a camera: " + saved.error);
    }
  }

  ChildProcess hub({tolly::test::tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1",
                    "--no-bonjour", "--no-relay", "--data-dir", data.string(), "--model",
                    kModel},
                   {"HOME=" + tmp.path().string(), "DBUS_SESSION_BUS_ADDRESS=",
                    "DBUS_SYSTEM_BUS_ADDRESS="});
  if (hub.readUntil("Relay: ", true).empty())
    throw std::runtime_error("the hub did not start; its stderr:\n" + hub.errorOutput());
  HubOutput output(hub);

  // Every camera must be watching before the clock starts.
  const auto openDeadline = Clock::now() + openBound(cameraCount);
  for (;;) {
    const std::string log = flightLog(data);
    const bool all = std::all_of(ids.begin(), ids.end(), [&](const tolly::UUID& id) {
      return log.find("camera " + id.string() + ": opened audio=" + codecName(options.codec)) !=
             std::string::npos;
    });
    if (all) break;
    if (Clock::now() > openDeadline)
      throw std::runtime_error("not every camera opened its audio within " +
                               std::to_string(openBound(cameraCount).count()) + " s; flight log:\n" + log);
    output.drainUntil(Clock::now() + 250ms);
  }
  // The same stream decoded by ffmpeg to what the hub's detector reads; it
  // connects during the warm-up.
  std::unique_ptr<ChildProcess> ffmpeg;
  if (fs::exists(kFfmpeg) && !cameras.empty())
    ffmpeg = std::make_unique<ChildProcess>(std::vector<std::string>{
        kFfmpeg, "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", cameras.front()->url(),
        "-vn", "-ac", "1", "-ar", "16000", "-f", "f32le", "-y", "/dev/null"});
  output.drainUntil(Clock::now() + std::chrono::seconds(options.warmup));

  const pid_t pid = hub.pid();
  const auto [busy0, total0] = machineTicks();
  const auto start = Clock::now();
  const double cpu0 = cpuSeconds(pid);
  std::optional<double> ffmpeg0;
  try {
    if (ffmpeg) ffmpeg0 = cpuSeconds(ffmpeg->pid());
  } catch (const std::exception&) {
  }
  for (int second = 1; second <= options.seconds; ++second) {
    output.drainUntil(start + std::chrono::seconds(second));
    run.last = memory(pid);
    run.rssMax = std::max(run.rssMax, run.last.rss);
  }
  const double cpu1 = cpuSeconds(pid);
  run.map = memoryMap(pid);
  run.window = std::chrono::duration<double>(Clock::now() - start).count();
  try {
    if (ffmpeg0) run.ffmpegPercent = 100.0 * (cpuSeconds(ffmpeg->pid()) - *ffmpeg0) / run.window;
  } catch (const std::exception&) {
    std::fprintf(stderr, "hub-bench: ffmpeg stopped during the window: %s\n", ffmpeg->errorOutput().c_str());
  }
  ffmpeg.reset();
  const auto [busy1, total1] = machineTicks();

  run.cpuPercent = 100.0 * (cpu1 - cpu0) / run.window;
  run.machineBusy = total1 > total0 ? 100.0 * (busy1 - busy0) / (total1 - total0) : 0;
  run.health = output.health();
  run.loadAfter = loadAverage();

  hub.signal(SIGTERM);
  if (!hub.wait()) std::fprintf(stderr, "hub-bench: the hub did not stop on SIGTERM\n");
  run.opened = count(flightLog(data), ": opened audio=");
  run.soundModel = lastSoundModelLine(flightLog(data));
  return run;
}

// Least-squares line y = base + perCamera * n.
struct Fit {
  double base = 0;
  double perCamera = 0;
};

Fit fit(const std::vector<Run>& runs, double (*y)(const Run&)) {
  double sn = 0, sy = 0, snn = 0, sny = 0;
  const double k = static_cast<double>(runs.size());
  for (const Run& r : runs) {
    sn += r.cameras;
    sy += y(r);
    snn += static_cast<double>(r.cameras) * r.cameras;
    sny += r.cameras * y(r);
  }
  const double d = k * snn - sn * sn;
  if (d == 0) return {};
  const double slope = (k * sny - sn * sy) / d;
  return {(sy - slope * sn) / k, slope};
}

// Compares the cost of each added step of cameras; `tolerance` is the
// per-camera difference below which steps count as equal.
std::string growth(const std::vector<Run>& runs, double (*y)(const Run&), double tolerance) {
  std::vector<double> steps;
  for (std::size_t i = 1; i < runs.size(); ++i)
    steps.push_back((y(runs[i]) - y(runs[i - 1])) / (runs[i].cameras - runs[i - 1].cameras));
  if (steps.size() < 2) return "(needs three camera counts)";
  const auto [lo, hi] = std::minmax_element(steps.begin(), steps.end());
  std::string text = "per added camera:";
  char buf[32];
  for (double s : steps) {
    std::snprintf(buf, sizeof buf, " %.2f", s);
    text += buf;
  }
  const double allowed = std::max(tolerance, 0.35 * std::max(std::fabs(*lo), std::fabs(*hi)));
  if (*hi - *lo <= allowed) return text + " -> roughly linear";
  return text + (steps.back() > steps.front() ? " -> grows faster than linear"
                                              : " -> grows slower than linear");
}

std::optional<std::vector<int>> parseCounts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    try {
      std::size_t used = 0;
      const int n = std::stoi(item, &used);
      if (used != item.size() || n < 0) return std::nullopt;
      counts.push_back(n);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (counts.empty()) return std::nullopt;
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    try {
      if (arg == "--seconds") o.seconds = std::stoi(value);
      else if (arg == "--cry") o.cryDir = value;
      else if (arg == "--warmup") o.warmup = std::stoi(value);
      else if (arg == "--codec" && (value == "aac" || value == "pcmu"))
        o.codec = value == "aac" ? FakeCamera::Codec::aac : FakeCamera::Codec::pcmu;
      else if (arg == "--cameras") {
        auto counts = parseCounts(value);
        if (!counts) return std::nullopt;
        o.cameras = *counts;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.seconds < 1 || o.warmup < 0) return std::nullopt;
  return o;
}

void report(const std::vector<Run>& runs) {
  std::printf("\n%4s %6s %9s %8s %9s %9s %7s %7s %7s %7s %4s %5s %5s  %s\n", "cams", "window",
              "cpu%core", "cpu%/cam", "rssMaxMiB", "rssEndMiB", "MiB/cam", "anonMiB", "fileMiB",
              "hwmMiB", "thr", "opens", "busy%", "goal");
  for (const Run& r : runs) {
    // The idle hub is judged against the base goal, the others per camera.
    const double cpuPer = r.cameras ? r.cpuPercent / r.cameras : 0;
    const double mibPer = r.cameras ? mib(r.rssMax) / r.cameras : 0;
    const bool ok = r.cameras ? cpuPer < kGoalCpuPerCamera && mibPer < kGoalMiBPerCamera
                              : mib(r.rssMax) <= kGoalBaseMiB;
    std::printf("%4d %5.1fs %9.2f %8.2f %9.1f %9.1f %7.1f %7.1f %7.1f %7.1f %4d %5d %5.0f  %s\n",
                r.cameras, r.window, r.cpuPercent, cpuPer, mib(r.rssMax), mib(r.last.rss), mibPer,
                mib(r.last.rssAnon), mib(r.last.rssFile + r.last.rssShmem), mib(r.last.hwm),
                r.last.threads, r.opened, r.machineBusy, ok ? "met" : "missed");
  }
  std::printf("(goal per camera: under %.0f %% of one core and under %.0f MiB resident, judged "
              "here on the hub's total over the camera count;\n busy%% = whole machine, all "
              "cores, anyone's work; opens above cams means reconnects)\n",
              kGoalCpuPerCamera, kGoalMiBPerCamera);

  std::printf("\nwhere the resident memory is at the end of each window (MiB):\n%4s %6s %7s %9s %9s %9s %5s\n",
              "cams", "heap", "arenas", "otherAnon", "libPriv", "libShared", "libs");
  for (const Run& r : runs)
    std::printf("%4d %6.1f %7.1f %9.1f %9.1f %9.1f %5d\n", r.cameras, mib(r.map.heap), mib(r.map.arenas),
                mib(r.map.otherAnon), mib(r.map.libraryPrivate), mib(r.map.libraryShared), r.map.libraries);
  std::printf("(heap: main malloc arena; arenas: the other threads' malloc arenas; otherAnon: thread stacks "
              "and blocks mapped alone;\n libPriv: pages of the program and its libraries written at load "
              "(relocations, data); libShared: their code and read-only data)\n");
  for (const Run& r : runs)
    if (r.cameras == 0)
      std::printf("idle hub, no camera: %.1f MiB resident at most (goal: 40 MB = %.1f MiB) -> %s\n",
                  mib(r.rssMax), kGoalBaseMiB, mib(r.rssMax) <= kGoalBaseMiB ? "met" : "missed");

  std::vector<Run> watching;  // The fits and growth steps: runs with cameras.
  std::copy_if(runs.begin(), runs.end(), std::back_inserter(watching), [](const Run& r) { return r.cameras > 0; });
  if (watching.size() >= 2) {
    auto cpu = [](const Run& r) { return r.cpuPercent; };
    auto rss = [](const Run& r) { return mib(r.rssMax); };
    const Fit c = fit(watching, cpu);
    const Fit m = fit(watching, rss);
    std::printf("\nstraight-line fit: CPU %.2f %% + %.2f %% per camera; "
                "memory %.1f MiB + %.1f MiB per camera\n",
                c.base, c.perCamera, m.base, m.perCamera);
    std::printf("added camera against the goal: CPU %s, memory %s\n",
                c.perCamera < kGoalCpuPerCamera ? "met" : "missed",
                m.perCamera < kGoalMiBPerCamera ? "met" : "missed");
    std::printf("fixed base from the fit against the goal (40 MB = %.1f MiB): %s\n", kGoalBaseMiB,
                m.base <= kGoalBaseMiB ? "met" : "missed");
    std::printf("CPU    %s\n", growth(watching, cpu, 0.5).c_str());
    std::printf("memory %s\n", growth(watching, rss, 1.0).c_str());
  }

  std::printf("\n");
  for (const Run& r : runs) {
    if (r.ffmpegPercent)
      std::printf("%d cameras: hub %.2f %% of one core per camera (decoding, detection, everything); "
                  "ffmpeg decoding camera 1's stream to 16 kHz mono: %.2f %%\n",
                  r.cameras, r.cpuPercent / r.cameras, *r.ffmpegPercent);
  }
  std::printf("\n");
  for (const Run& r : runs)
    std::printf("%d cameras: load %s -> %s; %s\n  %s\n", r.cameras, r.loadBefore.c_str(),
                r.loadAfter.c_str(), r.health.empty() ? "(no health line yet)" : r.health.c_str(),
                r.soundModel.empty() ? "(no sound model summary yet)" : r.soundModel.c_str());
  std::printf("\n");
  for (const Run& r : runs)
    std::printf("cameras=%d window_s=%.1f cpu_pct=%.3f rss_max_kib=%ld rss_end_kib=%ld "
                "rss_anon_kib=%ld threads=%d opens=%d machine_busy_pct=%.1f ffmpeg_cpu_pct=%.3f "
                "heap_kib=%ld arenas_kib=%ld other_anon_kib=%ld lib_private_kib=%ld lib_shared_kib=%ld "
                "libraries=%d\n",
                r.cameras, r.window, r.cpuPercent, r.rssMax, r.last.rss, r.last.rssAnon,
                r.last.threads, r.opened, r.machineBusy, r.ffmpegPercent.value_or(-1), r.map.heap,
                r.map.arenas, r.map.otherAnon, r.map.libraryPrivate, r.map.libraryShared, r.map.libraries);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: hub-bench [--seconds N] [--warmup N] [--cameras 0,1,4,8,16] [--cry DIR] "
                         "[--codec aac|pcmu]\n");
    return 2;
  }
  if (auto why = FakeCamera::unavailableReason(); !why.empty()) {
    std::fprintf(stderr, "hub-bench: %s\n", why.c_str());
    return 2;
  }
  const auto recordings = cryRecordings(options->cryDir);
  if (!fs::exists(kModel) || recordings.empty()) {
    std::fprintf(stderr,
                 "hub-bench: needs the model %s and cry recordings (.wav) in %s; give another "
                 "folder with --cry DIR\n",
                 kModel.c_str(), options->cryDir.c_str());
    return 2;
  }

  std::vector<Run> runs;
  for (int n : options->cameras) {
    std::fprintf(stderr, "hub-bench: %d camera(s), %d s warm-up, %d s window...\n", n,
                 options->warmup, options->seconds);
    try {
      runs.push_back(measure(n, *options, recordings));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hub-bench: %d camera(s): %s\n", n, e.what());
      return 1;
    }
    const Run& r = runs.back();
    std::fprintf(stderr, "hub-bench: %d camera(s): %.2f %% of one core, %.1f MiB max resident\n",
                 n, r.cpuPercent, mib(r.rssMax));
  }
  report(runs);
  return 0;
}
