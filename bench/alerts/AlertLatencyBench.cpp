// How long a parent waits: from the moment a real cry leaves the camera to the
// moment the desktop notification service is asked to show it, and, in the
// same run, to the moment the home's MQTT broker says the camera is crying
// and the moment the ntfy server receives the push.
//
// Each trial builds a recording of room noise followed by one real cry (and
// more noise), serves it from a fake camera (AAC 48 kHz stereo, real-time
// pacing), and starts a fresh `tollymac --headless` watching it, with its
// desktop notifications going to a stand-in notification service on a private
// session bus. Three processes stamp the same clock (CLOCK_MONOTONIC): the
// camera says when the recording's first sample left, the notification
// service when the notification arrived, and the hub's flight log when the
// episode started and when the alert was raised. So the total splits into
// detection (cry onset to episode start), alert center (episode start to
// alert) and delivery (alert to the notification service).
//
// The hub also reports to a real mosquitto broker (started here on a free
// loopback port; a subscriber in this process stamps the camera's "crying"
// ON message) and publishes to the stand-in ntfy server (which stamps each
// request on arrival). Both are compared with the desktop notification of
// the same cry; the goal is to arrive within 0.5 s of it.
//
//   alert-latency-bench [--trials N] [--noise SECONDS] [--cry DIR] [--room FILE]
//
// Defaults: 8 trials, 15 s of noise, cries from ../shared/audio/cry (spread
// over the set), the noise of doing the dishes. The cry's onset is the first
// 20 ms frame of the clip whose loudness reaches a tenth of the clip's
// loudest frame. The goal is a median of at most 3 s. It also counts the
// cries whose first notification says crying rather than talking.

#include "core/media/AudioFileDecoding.h"
#include "core/model/UUID.h"
#include "server/storage/Store.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/LoadAverage.h"
#include "support/FakeCamera.h"
#include "support/FakeNotifications.h"
#include "support/FakeNtfyServer.h"
#include "support/MosquittoBroker.h"
#include "support/TempFolder.h"
#include "support/TestPaths.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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
using tolly::test::FakeNotifications;
using tolly::test::FakeNtfyServer;
using tolly::test::MosquittoBroker;
using Clock = std::chrono::steady_clock;

const std::string kModel = tolly::test::sourcePath("models/yamnet.tflite");
constexpr const char* kCameraName = "Nursery";
constexpr int kRate = 16000;
constexpr double kGoalMedian = 3.0;
constexpr double kGoalBeside = 0.5;      // MQTT and ntfy after the desktop, at most.
constexpr auto kOtherChannels = 10s;     // Wait for them after the desktop notification.
constexpr double kTail = 20.0;           // Seconds of noise after the cry.
constexpr auto kTrialBound = 90s;        // Hub start, noise, cry and slack.

struct Options {
  int trials = 8;
  double noise = 15.0;
  fs::path cryDir = fs::path(TOLLY_SHARED_DIR) / "audio" / "cry";
  fs::path room = fs::path(TOLLY_SHARED_DIR) / "audio" / "noise" / "doing_the_dishes.wav";
};

struct Trial {
  std::string clip;
  double onsetInFile = 0;  // Seconds from the recording's start.
  std::optional<double> total;
  std::optional<double> detection;
  std::optional<double> center;
  std::optional<double> delivery;
  std::optional<double> mqtt;  // Cry onset to the "crying" ON message.
  std::optional<double> ntfy;  // Cry onset to the ntfy request.
  std::optional<bool> saysCrying;  // The first notification says crying, not talking.
  std::string note;  // Why a trial has no figure, or what else came.
};

std::vector<float> decoded(const fs::path& path) {
  std::vector<float> samples;
  const bool ok = tolly::decodeAudioFile(path, [&](tolly::AudioChunk chunk) {
    samples.insert(samples.end(), chunk.samples.begin(), chunk.samples.end());
  });
  if (!ok || samples.empty()) throw std::runtime_error("no audio in " + path.string());
  return samples;
}

// Seconds into the clip where the cry begins.
double onsetOf(const std::vector<float>& clip) {
  constexpr std::size_t kFrame = kRate / 50;
  std::vector<double> rms;
  for (std::size_t at = 0; at + kFrame <= clip.size(); at += kFrame) {
    double sum = 0;
    for (std::size_t i = at; i < at + kFrame; ++i) sum += double(clip[i]) * clip[i];
    rms.push_back(std::sqrt(sum / kFrame));
  }
  if (rms.empty()) return 0;
  const double loudest = *std::max_element(rms.begin(), rms.end());
  for (std::size_t i = 0; i < rms.size(); ++i)
    if (rms[i] >= 0.1 * loudest) return static_cast<double>(i * kFrame) / kRate;
  return 0;
}

void writeWav(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// `seconds` of room noise starting at `from`, wrapping round the recording.
std::vector<float> noiseStretch(const std::vector<float>& room, double from, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  std::size_t at = static_cast<std::size_t>(from * kRate) % room.size();
  for (float& s : out) {
    s = room[at];
    at = (at + 1) % room.size();
  }
  return out;
}

// The "up" time of the first flight log line holding `what`.
std::optional<double> loggedAt(const std::string& log, const std::string& what) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(what) == std::string::npos) continue;
    const auto up = line.find("  up ");
    if (up == std::string::npos) continue;
    return std::stod(line.substr(up + 5));
  }
  return std::nullopt;
}

std::vector<fs::path> cryClips(const fs::path& dir, int count) {
  std::vector<fs::path> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".wav") all.push_back(entry.path());
  if (all.empty()) throw std::runtime_error("no .wav recordings in " + dir.string());
  std::sort(all.begin(), all.end());
  // Spread over the set, so each parents' tag is heard.
  std::vector<fs::path> chosen;
  for (int i = 0; i < count; ++i)
    chosen.push_back(all[static_cast<std::size_t>(i) * all.size() / static_cast<std::size_t>(count)]);
  return chosen;
}

// Stamps, on CLOCK_MONOTONIC, the first "ON" each camera's "crying" topic
// gets after it subscribed. libmosquitto's thread writes; the bench reads.
class CryingSubscriber {
public:
  explicit CryingSubscriber(std::uint16_t port) {
    mosquitto_lib_init();
    client_ = mosquitto_new("alert-latency-bench", true, this);
    if (!client_) throw std::runtime_error("mosquitto_new failed");
    mosquitto_username_pw_set(client_, MosquittoBroker::kUser, MosquittoBroker::kPassword);
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "tollymac/+/crying", 1);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<CryingSubscriber*>(self);
      std::lock_guard lock(s->lock_);
      s->subscribed_ = true;
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
      if (payload != "ON") return;
      auto* s = static_cast<CryingSubscriber*>(self);
      std::lock_guard lock(s->lock_);
      s->on_.emplace(m->topic, now.tv_sec + now.tv_nsec / 1e9);  // Keeps the first.
    });
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("the bench's MQTT subscriber cannot reach the broker");
    }
    for (auto until = Clock::now() + 20s; !subscribed(); std::this_thread::sleep_for(10ms)) {
      if (Clock::now() > until) throw std::runtime_error("the bench's MQTT subscription was not confirmed");
    }
  }
  ~CryingSubscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  CryingSubscriber(const CryingSubscriber&) = delete;
  CryingSubscriber& operator=(const CryingSubscriber&) = delete;

  std::optional<double> onAt(const std::string& topic) {
    std::lock_guard lock(lock_);
    const auto it = on_.find(topic);
    if (it == on_.end()) return std::nullopt;
    return it->second;
  }

private:
  bool subscribed() {
    std::lock_guard lock(lock_);
    return subscribed_;
  }

  mosquitto* client_ = nullptr;
  std::mutex lock_;  // Guards the fields below.
  bool subscribed_ = false;
  std::map<std::string, double> on_;
};

// The hub refuses a file holding a password that others can read.
void writePrivate(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot write " + path.string());
  }
  ::close(fd);
}

// The stand-in services the hub delivers to, for the whole run.
struct Channels {
  FakeNotifications notifications;
  MosquittoBroker broker;
  CryingSubscriber crying{broker.port()};
  FakeNtfyServer ntfy;
};

void drain(ChildProcess& hub) {
  while (hub.readLine(0ms)) {
  }
  if (hub.outputEnded()) throw std::runtime_error("the hub exited; its stderr:\n" + hub.errorOutput());
}

Trial runTrial(int index, const fs::path& clipPath, const std::vector<float>& room,
               const Options& options, Channels& channels) {
  FakeNotifications& notifications = channels.notifications;
  Trial trial;
  trial.clip = clipPath.filename().string();
  tolly::test::TempFolder tmp;

  const std::vector<float> clip = decoded(clipPath);
  const double from = std::fmod(index * 11.0, std::max(1.0, room.size() / double(kRate)));
  std::vector<float> recording = noiseStretch(room, from, options.noise);
  recording.insert(recording.end(), clip.begin(), clip.end());
  const auto tail = noiseStretch(room, from + options.noise, kTail);
  recording.insert(recording.end(), tail.begin(), tail.end());
  const fs::path wav = tmp.path() / "trial.wav";
  writeWav(wav, recording);
  trial.onsetInFile = options.noise + onsetOf(clip);

  FakeCamera camera({.codec = FakeCamera::Codec::aac, .audioFile = wav.string(), .loop = false,
                     .announcePlay = true});
  const fs::path data = tmp.path() / "data";
  const tolly::UUID cameraID = tolly::UUID::random();
  {
    tolly::Store store(data);  // Holds the folder lock: gone before the hub starts.
    auto saved = store.upsertCamera({cameraID, kCameraName, camera.url()});
    if (!saved.saved()) throw std::runtime_error("cannot store the camera: " + saved.error);
  }
  writePrivate(data / "mqtt.json",
               nlohmann::json{{"host", "127.0.0.1"},
                              {"port", channels.broker.port()},
                              {"username", MosquittoBroker::kUser},
                              {"password", MosquittoBroker::kPassword},
                              {"clientId", "tollymac-bench-" + std::to_string(index)}}
                   .dump());
  writePrivate(data / "ntfy.json", nlohmann::json{{"url", channels.ntfy.url("nursery-bench")}}.dump());
  const std::string cryingTopic = "tollymac/" + cameraID.string() + "/crying";
  (void)channels.ntfy.requests();  // Forget earlier trials'.
  std::optional<double> ntfyAt;
  auto takeNtfy = [&] {
    for (const auto& r : channels.ntfy.requests()) {
      const auto& body = r["body"];
      if (!ntfyAt && body.is_object() && body.value("title", "") == kCameraName) ntfyAt = r["at"].get<double>();
    }
  };
  ChildProcess hub({tolly::test::tollymacProgram(), "--headless", "--port", "0", "--bind", "127.0.0.1",
                    "--no-bonjour", "--no-relay", "--data-dir", data.string(), "--model", kModel},
                   {"HOME=" + tmp.path().string(),
                    "DBUS_SESSION_BUS_ADDRESS=" + notifications.address(),
                    "DBUS_SYSTEM_BUS_ADDRESS="});
  if (hub.readUntil("Relay: ", true).empty())
    throw std::runtime_error("the hub did not start; its stderr:\n" + hub.errorOutput());

  std::optional<double> playStart;
  std::optional<tolly::test::Notification> shown;
  auto deadline = Clock::now() + kTrialBound;
  while (Clock::now() < deadline) {
    // A client's PLAY restarts the recording; the last start is the one heard.
    while (auto start = camera.nextPlayStart(0ms)) playStart = start;
    drain(hub);
    if (auto n = notifications.next(100ms)) {
      if (n->summary == kCameraName && !shown) {
        shown = *n;
        deadline = std::min(deadline, Clock::now() + kOtherChannels);
      } else {
        trial.note += "other notification: " + n->summary + " / " + n->body + "; ";
      }
    }
    takeNtfy();
    if (shown && ntfyAt && channels.crying.onAt(cryingTopic)) break;
  }
  const std::optional<double> mqttAt = channels.crying.onAt(cryingTopic);
  while (auto start = camera.nextPlayStart(0ms)) playStart = start;

  if (!playStart) {
    trial.note += "the camera never announced its recording";
  } else if (!shown) {
    trial.note += "no notification within 90 s";
  } else {
    const double onset = *playStart + trial.onsetInFile;
    if (mqttAt) trial.mqtt = *mqttAt - onset;
    else trial.note += "no MQTT crying ON; ";
    if (ntfyAt) trial.ntfy = *ntfyAt - onset;
    else trial.note += "no ntfy request; ";
    if (shown->at < onset) {
      trial.note += "notified before the cry (" + shown->body + ")";
    } else {
      trial.total = shown->at - onset;
      trial.saysCrying = shown->body == "Baby is crying.";
      if (!*trial.saysCrying) trial.note += "body: " + shown->body;
      // The flight log reaches its file from a disk thread: give it a moment.
      std::optional<double> episode, alert;
      for (auto until = Clock::now() + 5s; Clock::now() < until;) {
        const std::string log = fileText(data / "flight.prev.log") + fileText(data / "flight.log");
        episode = loggedAt(log, "episode started at");
        alert = loggedAt(log, "alert cry:");
        if (!alert) alert = loggedAt(log, "alert talk:");
        if (episode && alert) break;
        drain(hub);
        std::this_thread::sleep_for(100ms);
      }
      if (episode && alert) {
        trial.detection = *episode - onset;
        trial.center = *alert - *episode;
        trial.delivery = shown->at - *alert;
      }
    }
  }
  hub.signal(SIGTERM);
  if (!hub.wait(30s)) std::fprintf(stderr, "alert-latency-bench: the hub did not stop on SIGTERM\n");
  return trial;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string seconds(const std::optional<double>& v) {
  if (!v) return "     -";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%6.2f", *v);
  return buf;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    try {
      if (arg == "--trials") o.trials = std::stoi(value);
      else if (arg == "--noise") o.noise = std::stod(value);
      else if (arg == "--cry") o.cryDir = value;
      else if (arg == "--room") o.room = value;
      else return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.trials < 1 || o.noise < 1) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: alert-latency-bench [--trials N] [--noise SECONDS] [--cry DIR] "
                 "[--room FILE]\n");
    return 2;
  }
  if (auto why = FakeCamera::unavailableReason(); !why.empty()) {
    std::fprintf(stderr, "alert-latency-bench: %s\n", why.c_str());
    return 1;
  }
  for (const auto& why : {FakeNotifications::unavailableReason(), MosquittoBroker::unavailableReason()}) {
    if (!why) continue;
    std::fprintf(stderr, "alert-latency-bench: %s\n", why->c_str());
    return 1;
  }
  try {
    const std::vector<float> room = decoded(options->room);
    const auto clips = cryClips(options->cryDir, options->trials);
    Channels channels;
    std::printf("cry onset -> desktop notification, MQTT \"crying\" ON and ntfy request, %d trials"
                " after %.0f s of %s (load %s)\n",
                options->trials, options->noise, options->room.filename().c_str(),
                loadAverage().c_str());
    std::printf("%-4s %7s %9s %7s %9s %7s %7s %7s  %s\n", "#", "onset", "detection", "center",
                "delivery", "total", "mqtt", "ntfy", "clip");
    std::vector<double> totals, detections, deliveries, mqtts, ntfys, mqttAfter, ntfyAfter;
    int saysCrying = 0;
    for (int i = 0; i < options->trials; ++i) {
      const Trial t = runTrial(i, clips[static_cast<std::size_t>(i)], room, *options, channels);
      std::printf("%-4d %7.2f %9s %7s %9s %7s %7s %7s  %s%s%s\n", i + 1, t.onsetInFile,
                  seconds(t.detection).c_str(), seconds(t.center).c_str(),
                  seconds(t.delivery).c_str(), seconds(t.total).c_str(), seconds(t.mqtt).c_str(),
                  seconds(t.ntfy).c_str(), t.clip.c_str(),
                  t.note.empty() ? "" : "  -- ", t.note.c_str());
      std::fflush(stdout);
      if (t.total) totals.push_back(*t.total);
      if (t.saysCrying && *t.saysCrying) ++saysCrying;
      if (t.detection) detections.push_back(*t.detection);
      if (t.delivery) deliveries.push_back(*t.delivery);
      if (t.mqtt) mqtts.push_back(*t.mqtt);
      if (t.ntfy) ntfys.push_back(*t.ntfy);
      if (t.total && t.mqtt) mqttAfter.push_back(*t.mqtt - *t.total);
      if (t.total && t.ntfy) ntfyAfter.push_back(*t.ntfy - *t.total);
    }
    if (totals.empty()) {
      std::printf("no trial produced a figure\n");
      return 1;
    }
    const auto [lo, hi] = std::minmax_element(totals.begin(), totals.end());
    const double m = median(totals);
    std::printf("median %.2f s (min %.2f, max %.2f) over %zu of %d cries; detection median %.2f s,"
                " delivery median %.2f s; goal median <= %.1f s: %s (load %s)\n",
                m, *lo, *hi, totals.size(), options->trials,
                detections.empty() ? 0.0 : median(detections),
                deliveries.empty() ? 0.0 : median(deliveries), kGoalMedian,
                m <= kGoalMedian ? "met" : "NOT met", loadAverage().c_str());
    std::printf("alert-latency median=%.3f min=%.3f max=%.3f trials=%zu/%d\n", m, *lo, *hi,
                totals.size(), options->trials);
    // A cry first announced as talking makes the parent wait for the crying alert.
    std::printf("first alert says crying: %d of %zu cries (%.0f %%)\n", saysCrying, totals.size(),
                100.0 * saysCrying / static_cast<double>(totals.size()));
    std::printf("alert-latency-first-says-crying count=%d of=%zu\n", saysCrying, totals.size());
    // Each channel beside the desktop: from the cry, and after the desktop
    // notification of the same cry (negative: it came first).
    auto beside = [&](const char* name, const std::vector<double>& fromCry, const std::vector<double>& after) {
      if (fromCry.empty() || after.empty()) {
        std::printf("%s: no figure\n", name);
        return;
      }
      const auto [clo, chi] = std::minmax_element(fromCry.begin(), fromCry.end());
      const auto [alo, ahi] = std::minmax_element(after.begin(), after.end());
      const bool met = median(after) <= kGoalBeside && fromCry.size() == totals.size();
      std::printf("%s median %.2f s (min %.2f, max %.2f) over %zu cries; after the desktop notification"
                  " median %+.3f s (min %+.3f, max %+.3f); goal median within %.1f s: %s\n",
                  name, median(fromCry), *clo, *chi, fromCry.size(), median(after), *alo, *ahi, kGoalBeside,
                  met ? "met" : "NOT met");
      std::printf("alert-latency-%s median=%.3f min=%.3f max=%.3f after-desktop median=%.3f max=%.3f\n",
                  name, median(fromCry), *clo, *chi, median(after), *ahi);
    };
    beside("mqtt", mqtts, mqttAfter);
    beside("ntfy", ntfys, ntfyAfter);
    std::printf("load at the end %s\n", loadAverage().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "alert-latency-bench: %s\n", e.what());
    return 1;
  }
}
