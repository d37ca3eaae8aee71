// The phone API's latency and cost: the built `tollymac --headless` watching
// N fake cameras (default 4) that play real cry recordings, asked for GET
// /healthz on loopback: the public health check takes the whole road (accept,
// parse, host check, preflight, router, every watcher's snapshot, answer,
// draining close).
//
//   http-bench [--seconds N] [--cameras N] [--rate R] [--cry DIR]
//
// 1. Paced: our own client opens one connection per request (the API serves
//    one request per connection) at R requests per second (default 200),
//    from one thread, and times each request from when it was due, so a
//    late start counts against the server. Debian's wrk has no rate option.
// 2. Saturation: wrk with 2 threads and 16 connections (the per-peer limit: more would measure 503s).
// For each: p50 and p99 latency, requests per second, and the hub's CPU (%
// of one core, user + system from /proc/<pid>/stat). Goal: p99 <= 5 ms at
// 200 requests per second.

#include "core/model/UUID.h"
#include "server/storage/Store.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/LoadAverage.h"
#include "support/FakeCamera.h"
#include "support/RawClient.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tolly::test::fileText;
using tolly::test::loadAverage;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolly::test::ChildProcess;
using tolly::test::FakeCamera;
using Clock = std::chrono::steady_clock;

const std::string kModel = tolly::test::sourcePath("models/yamnet.tflite");

struct Options {
  int seconds = 30;
  int cameras = 4;
  int rate = 200;
  fs::path cryDir = fs::path(TOLLY_SHARED_DIR) / "audio" / "cry";
};

double cpuSeconds(pid_t pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string v; fields >> v;) f.push_back(v);
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Result {
  double p50 = 0, p99 = 0, rps = 0, cpu = 0;
  int errors = 0;
};

Result paced(std::uint16_t port, pid_t hub, const Options& o) {
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<double> latencies;
  Result r;
  const auto interval = std::chrono::duration_cast<Clock::duration>(1s) / o.rate;
  const int total = o.rate * o.seconds;
  const double cpu0 = cpuSeconds(hub);
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    const auto due = start + interval * i;
    std::this_thread::sleep_until(due);
    try {
      tolly::test::RawClient client("127.0.0.1", port);
      client.send(request);
      const auto reply = client.readToEnd(5s);
      if (tolly::test::RawClient::status(reply.bytes) != 200) ++r.errors;
    } catch (const std::exception&) {
      ++r.errors;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
  }
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = 100.0 * (cpuSeconds(hub) - cpu0) / window;
  r.p50 = percentile(latencies, 50);
  r.p99 = percentile(latencies, 99);
  r.rps = static_cast<double>(total) / window;
  return r;
}

double wrkMillis(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(\s+([0-9.]+)(us|ms|s))"))) return -1;
  const double v = std::stod(m[1]);
  return m[2] == "us" ? v / 1000 : m[2] == "s" ? v * 1000 : v;
}

Result saturated(std::uint16_t port, pid_t hub, const Options& o) {
  Result r;
  const double cpu0 = cpuSeconds(hub);
  const auto start = Clock::now();
  const std::string out = "wrk.out";
  const std::string command = "wrk -t2 -c16 -d" + std::to_string(o.seconds) +
                              "s --latency http://127.0.0.1:" + std::to_string(port) + "/healthz > " +
                              out + " 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("wrk failed; is it installed?");
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = 100.0 * (cpuSeconds(hub) - cpu0) / window;
  const std::string text = fileText(out);
  fs::remove(out);
  std::fputs(text.c_str(), stdout);
  r.p50 = wrkMillis(text, "50%");
  r.p99 = wrkMillis(text, "99%");
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  return r;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--seconds") o.seconds = std::stoi(value);
    else if (key == "--cameras") o.cameras = std::stoi(value);
    else if (key == "--rate") o.rate = std::stoi(value);
    else if (key == "--cry") o.cryDir = value;
    else throw std::runtime_error("unknown option " + key);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) try {
  const Options o = parse(argc, argv);
  std::vector<std::string> recordings;
  for (const auto& e : fs::directory_iterator(o.cryDir))
    if (e.path().extension() == ".wav") recordings.push_back(e.path().string());
  std::sort(recordings.begin(), recordings.end());
  if (recordings.empty()) throw std::runtime_error("no .wav files in " + o.cryDir.string());

  tolly::test::TempFolder tmp;
  const fs::path data = tmp.path() / "data";
  std::vector<std::unique_ptr<FakeCamera>> cameras;
  {
    tolly::Store store(data);
    for (int i = 0; i < o.cameras; ++i) {
      cameras.push_back(std::make_unique<FakeCamera>(FakeCamera::Options{
          .codec = FakeCamera::Codec::aac,
          .audioFile = recordings[static_cast<std::size_t>(i) % recordings.size()],
          .loop = true}));
      auto saved = store.upsertCamera(
          {tolly::UUID::random(), "Room " + std::to_string(i + 1), cameras.back()->url()});
      if (!saved.saved()) throw std::runtime_error("cannot store a camera: " + saved.error);
    }
  }
  ChildProcess hub({tolly::test::tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1",
                    "--no-bonjour", "--no-relay", "--data-dir", data.string(), "--model", kModel},
                   {"HOME=" + tmp.path().string(), "DBUS_SESSION_BUS_ADDRESS=",
                    "DBUS_SYSTEM_BUS_ADDRESS="});
  const auto lines = hub.readUntil("Tolly Mac ", true);
  if (lines.empty()) throw std::runtime_error("the hub did not start:\n" + hub.errorOutput());
  const auto port = static_cast<std::uint16_t>(std::stoi(lines.back().substr(lines.back().rfind(' ') + 1)));
  // Let the cameras open and the detectors warm up before measuring.
  std::this_thread::sleep_for(15s);

  std::printf("http-bench: %d cameras watched, load before %s\n", o.cameras, loadAverage().c_str());
  const Result p = paced(port, hub.pid(), o);
  std::printf("paced %d rps: p50 %.2f ms  p99 %.2f ms  achieved %.1f rps  hub CPU %.1f%%  errors %d  goal p99 <= 5 ms: %s\n",
              o.rate, p.p50, p.p99, p.rps, p.cpu, p.errors, p.p99 <= 5.0 ? "met" : "NOT met");
  const Result s = saturated(port, hub.pid(), o);
  std::printf("saturation (wrk -t2 -c16): p50 %.2f ms  p99 %.2f ms  %.0f rps  hub CPU %.1f%%\n", s.p50,
              s.p99, s.rps, s.cpu);
  std::printf("load after %s\n", loadAverage().c_str());
  hub.signal(SIGTERM);
  hub.wait();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "http-bench: %s\n", e.what());
  return 1;
}
