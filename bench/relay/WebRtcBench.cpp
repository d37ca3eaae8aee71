// Live sound for browsers through the built `tolly-relay`: the sound's
// latency from the camera to the browser, and the relay's CPU per listener.
//
//   webrtc-bench [--seconds N] [--clicks N]
//
// A fake camera loops a 2 s file sent as AAC, as most cameras send: silence
// with a 20 ms 1 kHz burst at 1.0 s, announcing each start of the file. The
// relay serves it; webrtcbin stands in for the browser (its jitter buffer at
// 40 ms, where a browser's settles on a quiet network) and takes the sound
// over WHEP on loopback.
//
// Latency: each burst's decoded onset in the stand-in minus the moment the
// camera played it (the file's announced start + 1.0 s): the camera's AAC
// encoding, RTSP to the relay, AAC decoding and Opus encoding, WebRTC, Opus
// decoding and the stand-in's jitter buffer. The onset is found per 20 ms of
// decoded sound, so figures carry up to 20 ms of that grain.
//
// CPU: the relay's user + system CPU (from /proc/<pid>/stat) over windows of
// --seconds with no listener, 1 and 4 listeners of the one camera. "per
// listened camera" is 1 listener above idle (the decoding, the Opus encoding
// and one session); "per extra listener" is (4 − 1) / 3.
//
// Goals: median latency ≤ 300 ms on loopback; ≤ 2 % of a core per camera
// being listened to; ≤ 0.3 % per extra listener.

#include "core/model/UUID.h"
#include "server/relay/RelayConfigBuilder.h"
#include "server/relay/RelayPaths.h"
#include "server/storage/SecureHash.h"
#include "support/BrowserStandIn.h"
#include "support/ChildProcess.h"
#include "support/FakeCamera.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tolly::test::BrowserStandIn;
using tolly::test::ChildProcess;
using tolly::test::FakeCamera;

const tolly::UUID kCam = *tolly::UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const std::string kPhone = "5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B";
const std::string kSecret = "bench-secret";
constexpr double kClickAt = 1.0;

// 2 s of 48 kHz mono 16-bit PCM: silence, a 20 ms burst at kClickAt.
void writeClickFile(const std::string& path) {
  constexpr int kRate = 48000;
  std::vector<std::int16_t> samples(2 * kRate, 0);
  for (int i = 0; i < kRate / 50; ++i) {
    samples[static_cast<std::size_t>(kClickAt * kRate) + i] =
        static_cast<std::int16_t>(26000 * std::sin(2 * M_PI * 1000 * i / kRate));
  }
  const auto put32 = [](std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto put16 = [](std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream out(path, std::ios::binary);
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4), put32(out, 36 + bytes), out.write("WAVEfmt ", 8), put32(out, 16), put16(out, 1), put16(out, 1);
  put32(out, kRate), put32(out, kRate * 2), put16(out, 2), put16(out, 16), out.write("data", 4), put32(out, bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The relay's share of one core over `seconds`, in percent.
double cpuPercent(pid_t pid, int seconds) {
  const double before = cpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // The measuring window.
  return 100 * (cpuSeconds(pid) - before) / seconds;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Offers `browser` to the relay; false when it was not answered.
bool listen(BrowserStandIn& browser, std::uint16_t apiPort) {
  const std::string offer = browser.offer();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string answer;
  const std::string url = "http://127.0.0.1:" + std::to_string(apiPort) + "/v3/whep/" + tolly::RelayPaths::main(kCam);
  const std::string login = std::string(tolly::RelayConfigBuilder::internalUser) + ":" + kSecret;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/sdp");
  headers = curl_slist_append(headers, ("X-Tolly-Device: " + kPhone).c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, offer.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERPWD, login.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  long status = 0;
  if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return status == 201 && browser.accept(answer);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  int clicks = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--clicks") == 0) clicks = std::max(1, std::atoi(argv[i + 1]));
  }
  if (auto why = FakeCamera::unavailableReason(); !why.empty()) {
    std::fprintf(stderr, "webrtc-bench: %s\n", why.c_str());
    return 1;
  }
  tolly::test::TempFolder folder;
  const std::string clickFile = (folder.path() / "clicks.wav").string();
  writeClickFile(clickFile);
  FakeCamera camera({.codec = FakeCamera::Codec::aac, .audioFile = clickFile, .loop = true, .announcePlay = true});

  tolly::RelayOptions options;
  options.rtspPort = tolly::test::freeLoopbackPort();
  options.apiPort = tolly::test::freeLoopbackPort();
  options.webrtcFirstUDPPort = tolly::test::freeLoopbackPort();
  options.bindAddress = "127.0.0.1";
  const auto config = folder.path() / "relay.yml";
  std::ofstream(config) << tolly::RelayConfigBuilder::yaml(
      options, kSecret, {{kCam, camera.url(), std::nullopt, std::nullopt, std::nullopt}},
      {{kPhone, tolly::SecureHash::sha256Hex("phone-token")}});
  ChildProcess relay({tolly::test::relayProgram(), config.string()});
  if (relay.readUntil("[path " + tolly::RelayPaths::main(kCam) + "] stream ready").empty()) {
    std::fprintf(stderr, "webrtc-bench: the relay never reached the camera\n%s\n", relay.errorOutput().c_str());
    return 1;
  }
  std::thread([&relay] {
    while (relay.readLine(24h)) {
    }
  }).detach();  // Keeps the relay's output flowing.

  std::printf("webrtc-bench: relay CPU over %d s windows, latency over %d clicks\n", seconds, clicks);
  const double idle = cpuPercent(relay.pid(), seconds);

  BrowserStandIn first({.latencyMs = 40});
  if (!listen(first, options.apiPort)) {
    std::fprintf(stderr, "webrtc-bench: the relay did not answer the offer\n");
    return 1;
  }
  // Latency while one browser listens: each click heard is paired with the
  // start of the file it was played from (starts and clicks before the
  // browser listened are let go first).
  std::this_thread::sleep_for(2s);
  while (camera.nextPlayStart(0ms) || first.nextOnset(0ms)) {
  }
  std::vector<double> latencies;
  auto start = camera.nextPlayStart(5s);
  auto onset = first.nextOnset(5s);
  while (static_cast<int>(latencies.size()) < clicks) {
    if (!start || !onset) {
      std::fprintf(stderr, "webrtc-bench: %s\n", start ? "a click never arrived" : "the camera announced no start");
      return 1;
    }
    const double heard = std::chrono::duration<double>(onset->time_since_epoch()).count();
    const double latency = heard - (*start + kClickAt);
    if (latency < 0) {
      onset = first.nextOnset(5s);  // A click of an earlier start.
    } else if (latency > 2 * kClickAt) {
      start = camera.nextPlayStart(5s);  // Its click was lost: take the next start.
    } else {
      latencies.push_back(latency * 1000);
      start = camera.nextPlayStart(5s);
      onset = first.nextOnset(5s);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const double one = cpuPercent(relay.pid(), seconds);

  std::vector<std::unique_ptr<BrowserStandIn>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<BrowserStandIn>(BrowserStandIn::Options{.latencyMs = 40}));
    if (!listen(*more.back(), options.apiPort)) {
      std::fprintf(stderr, "webrtc-bench: the relay did not answer offer %d\n", i + 2);
      return 1;
    }
  }
  std::this_thread::sleep_for(2s);  // The sessions settle before the window.
  const double four = cpuPercent(relay.pid(), seconds);

  const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  std::printf("latency camera to browser: median %.0f ms, min %.0f, p90 %.0f, max %.0f (goal: median <= 300)\n",
              at(0.5), latencies.front(), at(0.9), latencies.back());
  std::printf("relay CPU: idle %.2f %%, 1 listener %.2f %%, 4 listeners %.2f %%\n", idle, one, four);
  std::printf("per listened camera %.2f %% of a core (goal <= 2), per extra listener %.2f %% (goal <= 0.3)\n",
              one - idle, (four - one) / 3);
  relay.signal(SIGTERM);
  relay.wait();
  return 0;
}
