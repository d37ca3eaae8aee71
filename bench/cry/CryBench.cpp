// Detection on real recordings, fed through CryDetector as a camera would
// feed it: 800-sample chunks at the recording's own level, each clip after
// a few seconds of room-level quiet, talking alerts on.
//
//   cry-bench [--model PATH] [--sensitivity low|normal|high]
//             [--labels baby|baby+sobbing] [--float] --cry DIR... --other DIR...
//
// --float also runs every clip through the float network (the reference the
// 8-bit one is checked against) and prints its results beside the 8-bit ones.
//
// Folders are searched recursively for anything FFmpeg can read. Without
// folders it uses the full sets in ../shared/audio: cry/ as cry, the rest as
// other. The model defaults to the repository's. The last line is
// machine-readable.

#include "core/detection/CryDetector.h"
#include "core/detection/yamnet/YamnetSoundClassifier.h"
#include "core/media/AudioDecoder.h"
#include "core/media/AudioFileDecoding.h"
#include "core/model/ManualClock.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tolly;

constexpr double kLeadIn = 3.0;   // Seconds of room quiet before each clip.
constexpr double kTail = 4.0;     // ...and after it, for late episode starts.
constexpr float kRoomNoise = 0.001f;  // About -60 dBFS RMS.

// The whole file as 16 kHz mono float, through the hub's own decoder.
std::optional<std::vector<float>> decodeFile(const fs::path& path) {
  std::vector<float> samples;
  if (!decodeAudioFile(path, [&](AudioChunk c) {
        samples.insert(samples.end(), c.samples.begin(), c.samples.end());
      })) {
    return std::nullopt;
  }
  return samples;
}

struct Clip {
  fs::path path;
  bool cry;
};

struct Outcome {
  bool anyEpisode = false;
  bool cryEpisode = false;
  bool voiceEpisode = false;
  bool becameCry = false;  // An open episode was (or turned into) a cry episode.
  std::optional<double> latency;  // Clip start to the first episode start.
};

class Bench {
public:
  Bench(SoundClassifierFactory factory, Sensitivity sensitivity)
      : factory_(std::move(factory)), sensitivity_(sensitivity) {}

  Outcome run(const std::vector<float>& clip) {
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>(1000.0, [&io] {
      io.restart();
      io.poll();
    });
    Options options;
    options.sensitivity = sensitivity_;
    auto detector = CryDetector::create(factory_, clock, io.get_executor(), [](std::string) {});
    detector = CryDetector::create(factory_, clock, io.get_executor(), [](std::string) {}, options);
    detector->setVoiceEnabled(true);
    Outcome outcome;
    double clipStart = 0;
    std::weak_ptr<CryDetector> weak = detector;
    detector->setOnCryEpisodeStarted([&, weak](double) {
      auto d = weak.lock();
      if (!d || outcome.anyEpisode) return;
      outcome.anyEpisode = true;
      const auto cause = d->currentCry().cause;
      outcome.cryEpisode = cause == EpisodeCause::cry;
      outcome.voiceEpisode = cause == EpisodeCause::voice;
      outcome.latency = clock->now() - clipStart;
    });
    std::mt19937 noise(20261212);
    std::normal_distribution<float> room(0.0f, kRoomNoise);
    std::vector<float> audio;
    const auto lead = static_cast<std::size_t>(kLeadIn * 16000);
    const auto tail = static_cast<std::size_t>(kTail * 16000);
    for (std::size_t i = 0; i < lead; ++i) audio.push_back(room(noise));
    audio.insert(audio.end(), clip.begin(), clip.end());
    for (std::size_t i = 0; i < tail; ++i) audio.push_back(room(noise));
    std::int64_t position = 0;
    for (std::size_t i = 0; i + 800 <= audio.size(); i += 800) {
      if (i == lead) clipStart = clock->now() - 0.0;
      clock->advance(0.05);  // The chunk's audio ends now.
      AudioChunk chunk;
      chunk.samples.assign(audio.begin() + static_cast<std::ptrdiff_t>(i),
                           audio.begin() + static_cast<std::ptrdiff_t>(i + 800));
      chunk.framePosition = position;
      chunk.hostTime = clock->now();
      std::tie(chunk.rmsDB, chunk.peakDB) = AudioDecoder::levels(chunk.samples.data(), 800);
      position += 800;
      detector->feed(std::move(chunk));
      clock->advance(0);  // Let the analysis catch up, as a real core would.
      const CryState now = detector->currentCry();
      if (now.crying && now.cause == EpisodeCause::cry) outcome.becameCry = true;
    }
    return outcome;
  }

private:
  using Options = CryDetectorOptions;
  SoundClassifierFactory factory_;
  Sensitivity sensitivity_;
};

void collect(const fs::path& folder, bool cry, std::vector<Clip>& clips) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) clips.push_back({it->path(), cry});
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage() {
  std::fprintf(stderr,
               "usage: cry-bench [--model PATH] [--sensitivity low|normal|high] "
               "[--labels baby|baby+sobbing] [--float] --cry DIR... --other DIR...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model = fs::path(TOLLY_SOURCE_DIR) / "models/yamnet.tflite";
  Sensitivity sensitivity = Sensitivity::normal;
  CryLabels labels = CryLabels::babyCryOrSobbing;
  std::vector<fs::path> cryDirs, otherDirs;
  std::vector<fs::path>* current = nullptr;
  bool withFloat = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--float") {
      withFloat = true;
    } else if (arg == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (arg == "--sensitivity" && i + 1 < argc) {
      auto s = sensitivityFromRaw(argv[++i]);
      if (!s) return usage();
      sensitivity = *s;
    } else if (arg == "--labels" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v != "baby" && v != "baby+sobbing") return usage();
      labels = v == "baby" ? CryLabels::babyCry : CryLabels::babyCryOrSobbing;
    } else if (arg == "--cry") {
      current = &cryDirs;
    } else if (arg == "--other") {
      current = &otherDirs;
    } else if (current && arg.rfind("--", 0) != 0) {
      current->push_back(arg);
    } else {
      return usage();
    }
  }
  if (cryDirs.empty() && otherDirs.empty()) {
    const fs::path audio = fs::path(TOLLY_SHARED_DIR) / "audio";
    cryDirs.push_back(audio / "cry");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(audio, ec)) {
      if (entry.is_directory() && entry.path().filename() != "cry") otherDirs.push_back(entry.path());
    }
  }
  std::vector<Clip> clips;
  for (const auto& d : cryDirs) collect(d, true, clips);
  for (const auto& d : otherDirs) collect(d, false, clips);
  std::sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) { return a.path < b.path; });
  if (clips.empty()) {
    std::string where;
    for (const auto& d : cryDirs) where += " " + d.string();
    for (const auto& d : otherDirs) where += " " + d.string();
    std::fprintf(stderr,
                 "cry-bench: no recordings found in%s; give folders with --cry DIR... --other "
                 "DIR...\n",
                 where.c_str());
    return 2;
  }

  av_log_set_level(AV_LOG_QUIET);
  auto factory = makeYamnetFactory({model}, labels);
  {
    auto probe = factory.make([](const ClassificationWindow&) {}, [](const std::string&) {});
    if (auto* failure = std::get_if<SoundClassifierFailure>(&probe)) {
      std::fprintf(stderr, "cry-bench: %s\n", failure->reason.c_str());
      return 1;
    }
  }
  struct Tally {
    int cryClips = 0, cryDetected = 0, anyDetected = 0, otherClips = 0, falseCry = 0, voiceClips = 0;
    int cryOpenedAsCry = 0;
    std::vector<double> latencies;
    void add(const Clip& clip, const Outcome& o) {
      if (clip.cry) {
        ++cryClips;
        // A cry clip counts when a cry episode is open during it: opened as one,
        // or a talking episode that the crying turned into a cry episode.
        if (o.becameCry) ++cryDetected;
        if (o.cryEpisode) ++cryOpenedAsCry;
        if (o.anyEpisode) ++anyDetected;
        if (o.latency) latencies.push_back(*o.latency);
      } else {
        ++otherClips;
        if (o.becameCry) ++falseCry;
        if (o.voiceEpisode) ++voiceClips;
      }
    }
  };
  Bench bench(factory, sensitivity);
  std::optional<Bench> floatBench;
  if (withFloat) floatBench.emplace(makeYamnetFactory({model}, labels, YamnetPrecision::float32), sensitivity);
  Tally tally, floatTally;
  int skipped = 0, differing = 0;
  auto row = [](const Outcome& o) {
    char latency[32] = "-";
    if (o.latency) std::snprintf(latency, sizeof latency, "%.2f", *o.latency);
    char text[96];
    std::snprintf(text, sizeof text, "%-7s %-5s %-5s %8s", o.anyEpisode ? "yes" : "no",
                  o.cryEpisode ? "cry" : o.voiceEpisode ? "voice" : "-", o.becameCry ? "cry" : "-", latency);
    return std::string(text);
  };
  std::printf("%-6s %-7s %-5s %-5s %8s  %s\n", "kind", "episode", "first", "later", "latency",
              withFloat ? "file (float reference's result when it differs)" : "file");
  for (const auto& clip : clips) {
    const auto audio = decodeFile(clip.path);
    if (!audio) {
      ++skipped;
      continue;
    }
    const Outcome o = bench.run(*audio);
    tally.add(clip, o);
    std::string differs;
    if (floatBench) {
      const Outcome f = floatBench->run(*audio);
      floatTally.add(clip, f);
      if (row(f) != row(o)) {
        differs = "  [float: " + row(f) + "]";
        ++differing;
      }
    }
    std::printf("%-6s %s  %s%s\n", clip.cry ? "cry" : "other", row(o).c_str(), clip.path.filename().c_str(),
                differs.c_str());
  }
  auto share = [](int n, int of) { return of ? 100.0 * n / of : 0.0; };
  std::printf("\nsensitivity %s, cry labels %s, %d files skipped (not audio)\n",
              std::string(rawValue(sensitivity)).c_str(),
              labels == CryLabels::babyCry ? "baby" : "baby+sobbing", skipped);
  auto summary = [&](const char* what, const Tally& t) {
    std::printf("%s: cry clips: %d, any episode %.1f %%, cry episode %.1f %% (opened as cry %.1f %%); "
                "other clips: %d, false cry %d, voice %d\n",
                what, t.cryClips, share(t.anyDetected, t.cryClips), share(t.cryDetected, t.cryClips),
                share(t.cryOpenedAsCry, t.cryClips), t.otherClips, t.falseCry, t.voiceClips);
  };
  if (floatBench) {
    summary("float", floatTally);
    std::printf("float: cry_clips=%d cry_detected=%d any_detected=%d false_cry_clips=%d other_clips=%d "
                "voice_clips=%d median_latency_s=%.2f\n",
                floatTally.cryClips, floatTally.cryDetected, floatTally.anyDetected, floatTally.falseCry,
                floatTally.otherClips, floatTally.voiceClips, median(floatTally.latencies));
    std::printf("%d clips with a different outcome\n", differing);
  }
  summary("8-bit", tally);
  std::printf("cry_clips=%d cry_detected=%d any_detected=%d false_cry_clips=%d other_clips=%d "
              "voice_clips=%d median_latency_s=%.2f\n",
              tally.cryClips, tally.cryDetected, tally.anyDetected, tally.falseCry, tally.otherClips,
              tally.voiceClips, median(tally.latencies));
  return 0;
}
