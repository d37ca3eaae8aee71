// Detection on real recordings, fed through CryDetector as a camera would
// feed it: 800-sample chunks at the recording's own level, each clip after
// a few seconds of room-level quiet, talking alerts on.
//
//   cry-bench [--model PATH] [--sensitivity low|normal|high|all]
//             [--calibration fitted|labels|raw|FILE] [--labels baby|baby+sobbing]
//             [--part fitting|checking|all] [--voice INFANT ADULT WINDOWS] [--float]
//             [--cache DIR] [--list PATH] --cry DIR... --other DIR...
//
// Clips are split by family into a fitting part (what the calibration may be
// fitted on) and a checking part (what judges it), reported separately. The
// family is the recording's id: a donateacry file's UUID (one family, one
// baby), a lab cry's baby (AMJ_B01: AMJ), each baby-play clip on its own (two
// infants, one laughing in every clip: split by infant, one side would hold no
// laughter), a household sound's kind and take (both microphone distances of
// one take), the speaker of a spoken-digit
// file (fsdd-<digit>_<speaker>_<n>) or of a vocal-eval clip, otherwise the file
// name without its extension and trailing number. A family is on the checking
// side when the FNV-1a 32-bit hash of its text is odd; a folder named
// vocal-eval is checking only (its licence allows measuring, not fitting).
//
// Figures come per part, per source folder (the folder given, or the
// subfolder of ../shared/audio) and per baby: the share of each baby's cry
// clips with a cry episode, averaged over babies, so a baby with many clips
// does not outweigh the rest. False cries are counted by the top labels of the
// window that made the episode a cry.
//
// --calibration picks how YAMNet's scores become confidences: the hub's fitted
// table and cry head (default), that table without the head, the raw scores of --labels (what the hub did before it
// was calibrated), or a candidate table in a file (see readCalibration below;
// scripts/fit-calibration writes them).
//
// The network's scores and embeddings of every window of a clip are kept in
// the cache folder (default build/cry-bench-cache), named by the hashes of the
// clip, the model and the precision, so runs with other tables or
// sensitivities only run the episode rules. index.tsv there lists, per clip,
// its scores file (its embeddings file has "-emb" before ".f32"), kind and
// part.
//
// --voice replaces the calibration's voice veto: a loud window with at least
// ADULT of its frames voiced at an adult's pitch is no cry when neither it nor
// the WINDOWS - 1 before it had INFANT voiced at an infant's (0 0 1: the voice
// is not asked).
//
// --float also runs every clip through the float network (the reference the
// 8-bit one is checked against) and prints its results beside the 8-bit ones.
//
// Folders are searched recursively for anything FFmpeg can read. Without
// folders it uses ../shared/audio (cry/ and cry-lab/ as cry, the rest as other) and the
// generated hard negatives in build/hard-negatives when present. Misses and
// false cries, clip by clip, go to --list (default build/cry-bench-misses.txt).
// The last lines are machine-readable: one per sensitivity and part, then the
// whole set's.

#include "core/detection/CryDetector.h"
#include "core/detection/yamnet/YamnetCalibration.h"
#include "core/detection/yamnet/YamnetClasses.h"
#include "core/detection/yamnet/YamnetSoundClassifier.h"
#include "core/media/AudioDecoder.h"
#include "core/media/AudioFileDecoding.h"
#include "core/model/ManualClock.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <openssl/evp.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tolly;

constexpr double kLeadIn = 3.0;   // Seconds of room quiet before each clip.
constexpr double kTail = 4.0;     // ...and after it, for late episode starts.
constexpr float kRoomNoise = 0.001f;  // About -60 dBFS RMS.
// Changes whenever the audio fed around a clip changes, so old scores are not reused.
constexpr const char* kFeedVersion = "feed1";

using Scores = std::array<float, YamnetModel::classCount>;
using Embedding = YamnetModel::Embedding;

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

// The clip as the detector hears it: room quiet, the clip, room quiet.
std::vector<float> withRoom(const std::vector<float>& clip) {
  std::mt19937 noise(20261212);
  std::normal_distribution<float> room(0.0f, kRoomNoise);
  std::vector<float> audio;
  const auto lead = static_cast<std::size_t>(kLeadIn * 16000);
  const auto tail = static_cast<std::size_t>(kTail * 16000);
  for (std::size_t i = 0; i < lead; ++i) audio.push_back(room(noise));
  audio.insert(audio.end(), clip.begin(), clip.end());
  for (std::size_t i = 0; i < tail; ++i) audio.push_back(room(noise));
  return audio;
}

std::string sha256File(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

std::string familyOf(const fs::path& path) {
  const std::string stem = path.stem().string();
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  static const std::regex digit("fsdd-[0-9]+_([a-z]+)_[0-9]+");
  static const std::regex labCry("([A-Z]{3})_[BD][0-9]+");
  static const std::regex game("[0-9A-Za-z]{6}\\.joke[0-9]+\\.rep[0-9]+\\.take[0-9]+\\.[A-Za-z]+");
  static const std::regex household("(alarm|clap|cough|knock|laugh)_(large|small)_([0-9]+)");
  static const std::regex vocal("[a-z_-]+_([0-9A-Z]{4})(_[0-9]+){7}");
  static const std::regex number("[-_]?[0-9]+$");
  std::smatch m;
  if (std::regex_search(stem, m, uuid)) {
    std::string id = m.str(0);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
  }
  if (std::regex_match(stem, m, digit)) return "fsdd-" + m.str(1);
  if (std::regex_match(stem, m, labCry)) return "lab-" + m.str(1);
  if (std::regex_match(stem, m, game)) return "play-" + stem;
  if (std::regex_match(stem, m, household)) return "house-" + m.str(1) + "-" + m.str(3);
  if (std::regex_match(stem, m, vocal)) return "vocal-" + m.str(1);
  return std::regex_replace(stem, number, "");
}

enum class Part { fitting, checking };

Part partOf(const std::string& family) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : family) h = (h ^ c) * 0x01000193u;
  return h % 2 ? Part::checking : Part::fitting;
}

const char* name(Part p) { return p == Part::fitting ? "fitting" : "checking"; }

// A folder whose recordings may be measured but never fitted on.
constexpr const char* kCheckingOnlyFolder = "vocal-eval";

struct Clip {
  fs::path path;
  bool cry;
  Part part;
  std::string folder;  // The source folder's name.
  std::string family;
};

// Per-window network outputs of a clip (scores or embeddings), kept on disk
// between runs.
template <class Row>
class ScoreCache {
public:
  ScoreCache(fs::path folder, std::string key) : folder_(std::move(folder)), key_(std::move(key)) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
  }

  fs::path fileFor(const std::string& clipHash) const { return folder_ / (clipHash.substr(0, 32) + "-" + key_ + ".f32"); }

  std::optional<std::vector<Row>> load(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    if (size == 0 || size % sizeof(Row)) return std::nullopt;
    std::vector<Row> scores(size / sizeof(Row));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(scores.data()), static_cast<std::streamsize>(size));
    if (!in) return std::nullopt;
    return scores;
  }

  void store(const fs::path& file, const std::vector<Row>& scores) const {
    const fs::path partial = file.string() + ".partial";
    {
      std::ofstream out(partial, std::ios::binary);
      out.write(reinterpret_cast<const char*>(scores.data()),
                static_cast<std::streamsize>(scores.size() * sizeof(Row)));
    }
    std::error_code ec;
    fs::rename(partial, file, ec);
  }

  const fs::path& folder() const { return folder_; }

private:
  fs::path folder_;
  std::string key_;
};

// The scores and embeddings YamnetSoundClassifier computes when fed `audio`
// from frame 0 without a gap: a window ending every hop once a whole window is in.
std::pair<std::vector<Scores>, std::vector<Embedding>> computeScores(SharedYamnetModel& model,
                                                                     const std::vector<float>& audio) {
  std::vector<Scores> scores;
  std::vector<Embedding> embeddings;
  for (std::size_t end = YamnetSoundClassifier::windowFrames; end <= audio.size();
       end += YamnetSoundClassifier::hopFrames) {
    embeddings.emplace_back();
    scores.push_back(model.classify(audio.data() + end - YamnetModel::sampleCount, &embeddings.back()));
  }
  return {std::move(scores), std::move(embeddings)};
}

// Replays a clip's cached scores with YamnetSoundClassifier's windowing, so
// the detector sees exactly what the network would have given it.
class ReplayClassifier final : public SoundClassifier {
public:
  ReplayClassifier(const std::vector<float>& audio, const std::vector<Scores>& scores,
                   const std::vector<Embedding>& embeddings, const std::vector<VoicePitch>& pitches,
                   const YamnetCalibration& calibration, SoundClassifierFactory::OnResult onResult)
      : audio_(audio), scores_(scores), embeddings_(embeddings), pitches_(pitches), calibration_(calibration),
        onResult_(std::move(onResult)) {}

  void analyze(std::span<const float> samples, std::int64_t) override {
    const std::int64_t before = fed_;
    fed_ += static_cast<std::int64_t>(samples.size());
    const std::int64_t w = YamnetSoundClassifier::windowFrames, hop = YamnetSoundClassifier::hopFrames;
    // Windows end at w, w + hop, w + 2 hop, ...; report those this chunk completes.
    std::int64_t k = before < w ? 0 : (before - w) / hop + 1;
    for (; w + k * hop <= fed_ && k < static_cast<std::int64_t>(scores_.size()); ++k) {
      const auto i = static_cast<std::size_t>(k);
      const float* newest = audio_.data() + (w + k * hop - YamnetModel::sampleCount);
      const bool head = i < embeddings_.size() && YamnetSoundClassifier::headMayHear(newest);
      const VoicePitch* pitch = calibration_.asksVoice() && i < pitches_.size() ? &pitches_[i] : nullptr;
      if (auto window = YamnetSoundClassifier::windowFor(scores_[i], calibration_, w + k * hop,
                                                         head ? &embeddings_[i] : nullptr, &recent_, pitch)) {
        onResult_(*window);
      }
    }
  }

private:
  const std::vector<float>& audio_;
  const std::vector<Scores>& scores_;
  const std::vector<Embedding>& embeddings_;
  const std::vector<VoicePitch>& pitches_;
  const YamnetCalibration& calibration_;
  SoundClassifierFactory::OnResult onResult_;
  RecentWindows recent_;
  std::int64_t fed_ = 0;
};

struct Outcome {
  std::string openedBy;  // Top labels of the window that made an episode a cry, "; " between.
  bool anyEpisode = false;
  bool cryEpisode = false;   // The first episode opened as a cry episode.
  bool voiceEpisode = false;
  bool becameCry = false;  // An open episode was (or turned into) a cry episode.
  std::optional<double> latency;     // Clip start to the first episode start.
  std::optional<double> cryLatency;  // Clip start to the first moment a cry episode was open.
};

Outcome runDetector(const std::vector<float>& audio, const std::vector<Scores>& scores,
                    const std::vector<Embedding>& embeddings, const std::vector<VoicePitch>& pitches,
                    const YamnetCalibration& calibration, Sensitivity sensitivity) {
  const CryDetectionParams params = CryDetectionParams::forSensitivity(sensitivity);
  // The newest window that counted as crying, for the labels behind a cry episode.
  std::optional<ClassificationWindow> lastCryWindow;
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(1000.0, [&io] {
    io.restart();
    io.poll();
  });
  SoundClassifierFactory factory;
  factory.make = [&](SoundClassifierFactory::OnResult onResult,
                     SoundClassifierFactory::OnError) -> SoundClassifierFactory::Made {
    return std::make_unique<ReplayClassifier>(
        audio, scores, embeddings, pitches, calibration,
        [&lastCryWindow, &params, onResult = std::move(onResult)](const ClassificationWindow& w) {
          if (w.cryConfidence >= params.qualifyConfidence) lastCryWindow = w;
          onResult(w);
        });
  };
  CryDetectorOptions options;
  options.sensitivity = sensitivity;
  auto detector = CryDetector::create(factory, clock, io.get_executor(), [](std::string) {}, options);
  detector->setVoiceEnabled(true);
  Outcome outcome;
  double clipStart = 0;
  const auto lead = static_cast<std::size_t>(kLeadIn * 16000);
  std::int64_t position = 0;
  for (std::size_t i = 0; i + 800 <= audio.size(); i += 800) {
    if (i == lead) clipStart = clock->now();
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
    if (now.crying && !outcome.anyEpisode) {
      // The episode opened while this chunk was analysed: the clock has not
      // moved since.
      outcome.anyEpisode = true;
      outcome.cryEpisode = now.cause == EpisodeCause::cry;
      outcome.voiceEpisode = now.cause == EpisodeCause::voice;
      outcome.latency = clock->now() - clipStart;
    }
    if (now.crying && now.cause == EpisodeCause::cry && !outcome.becameCry) {
      outcome.becameCry = true;
      outcome.cryLatency = clock->now() - clipStart;
      if (lastCryWindow) {
        for (const auto& label : lastCryWindow->top)
          outcome.openedBy += (outcome.openedBy.empty() ? "" : "; ") + label;
      }
    }
  }
  return outcome;
}

void collect(const fs::path& folder, bool cry, std::vector<Clip>& clips) {
  const std::string folderName = folder.lexically_normal().filename().empty()
                                     ? folder.lexically_normal().parent_path().filename().string()
                                     : folder.lexically_normal().filename().string();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() != ".md" && it->path().extension() != ".txt") {
      const std::string family = familyOf(it->path());
      const Part part = folderName == kCheckingOnlyFolder ? Part::checking : partOf(family);
      clips.push_back({it->path(), cry, part, folderName, family});
    }
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A candidate table, one item a line:
//   cry LABEL WEIGHT          (repeatable; LABEL is a YAMNet class index)
//   against LABEL WEIGHT      (repeatable: evidence that it is something else)
//   laughter WEIGHT           (the same as against with Baby laughter)
//   voiceyields WEIGHT        (of the cry evidence, taken off the voice evidence)
//   voice LABEL WEIGHT        (repeatable)
//   crycurve X Y X Y ...
//   voicecurve X Y X Y ...
//   headbias B                (a cry head on the embedding: its bias,)
//   headweights W1 ... W1024  (its weights)
//   headcurve X Y X Y ...     (its curve)
//   headwindows N             (the run its curve reads)
//   headunlessagainst X       (the evidence against crying that silences it)
//   headhears X LABEL ...     (and the labels one of which must reach X for it to hear)
std::optional<YamnetCalibration> readCalibration(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  YamnetCalibration c;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what;
    if (!(words >> what) || what[0] == '#') continue;
    if (what == "cry" || what == "voice") {
      YamnetCalibration::Weighted w{};
      if (!(words >> w.label >> w.weight) || w.label < 0 || w.label >= YamnetClasses::count) return std::nullopt;
      (what == "cry" ? c.cry : c.voice).push_back(w);
    } else if (what == "against") {
      YamnetCalibration::Weighted w{};
      if (!(words >> w.label >> w.weight) || w.label < 0 || w.label >= YamnetClasses::count) return std::nullopt;
      c.against.push_back(w);
    } else if (what == "laughter") {
      YamnetCalibration::Weighted w{YamnetClasses::babyLaughter, 0};
      if (!(words >> w.weight)) return std::nullopt;
      c.against.push_back(w);
    } else if (what == "voiceyields") {
      if (!(words >> c.voiceYieldsToCry)) return std::nullopt;
    } else if (what == "headbias") {
      if (!(words >> c.head.bias)) return std::nullopt;
    } else if (what == "headwindows") {
      if (!(words >> c.head.windows) || c.head.windows < 1 || c.head.windows > YamnetCryHead::maxWindows)
        return std::nullopt;
    } else if (what == "headhears") {
      int label;
      if (!(words >> c.head.hearsAtLeast)) return std::nullopt;
      while (words >> label) {
        if (label < 0 || label >= YamnetClasses::count) return std::nullopt;
        c.head.hears.push_back(label);
      }
    } else if (what == "headunlessagainst") {
      if (!(words >> c.head.unlessAgainst)) return std::nullopt;
    } else if (what == "headweights") {
      float w;
      while (words >> w) c.head.weights.push_back(w);
      if (c.head.weights.size() != YamnetModel::embeddingSize) return std::nullopt;
    } else if (what == "crycurve" || what == "voicecurve" || what == "headcurve") {
      auto& curve = what == "crycurve" ? c.cryCurve : what == "voicecurve" ? c.voiceCurve : c.head.curve;
      float x, y;
      while (words >> x >> y) curve.knots.emplace_back(x, y);
      for (std::size_t i = 1; i < curve.knots.size(); ++i) {
        if (curve.knots[i].first <= curve.knots[i - 1].first ||
            curve.knots[i].second < curve.knots[i - 1].second)
          return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return c;
}

struct Tally {
  int cryClips = 0, cryDetected = 0, anyDetected = 0, otherClips = 0, falseCry = 0, voiceClips = 0;
  int cryOpenedAsCry = 0;
  std::vector<double> latencies, cryOnsets, toCry;
  std::map<std::string, std::pair<int, int>> babies;  // Family: cry clips, with a cry episode.
  std::map<std::string, int> falseCryBy;               // Top label of the window: false cries.
  void add(const Clip& clip, const Outcome& o) {
    if (clip.cry) {
      auto& baby = babies[clip.family];
      ++baby.first;
      baby.second += o.becameCry;
      ++cryClips;
      // A cry clip counts when a cry episode is open during it: opened as one,
      // or a talking episode that the crying turned into a cry episode.
      if (o.becameCry) ++cryDetected;
      if (o.cryEpisode) ++cryOpenedAsCry;
      if (o.anyEpisode) ++anyDetected;
      if (o.latency) latencies.push_back(*o.latency);
      if (o.latency && o.cryEpisode) cryOnsets.push_back(*o.latency);
      if (o.cryLatency) toCry.push_back(*o.cryLatency);
    } else {
      ++otherClips;
      if (o.becameCry) {
        ++falseCry;
        ++falseCryBy[o.openedBy.substr(0, o.openedBy.find(';'))];
      }
      if (o.voiceEpisode) ++voiceClips;
    }
  }
  void merge(const Tally& v) {
    cryClips += v.cryClips;
    cryDetected += v.cryDetected;
    anyDetected += v.anyDetected;
    otherClips += v.otherClips;
    falseCry += v.falseCry;
    voiceClips += v.voiceClips;
    cryOpenedAsCry += v.cryOpenedAsCry;
    latencies.insert(latencies.end(), v.latencies.begin(), v.latencies.end());
    cryOnsets.insert(cryOnsets.end(), v.cryOnsets.begin(), v.cryOnsets.end());
    toCry.insert(toCry.end(), v.toCry.begin(), v.toCry.end());
    for (const auto& [family, counts] : v.babies) {
      babies[family].first += counts.first;
      babies[family].second += counts.second;
    }
    for (const auto& [label, count] : v.falseCryBy) falseCryBy[label] += count;
  }
  // The share of each baby's cry clips with a cry episode, averaged over babies.
  double perBaby() const {
    if (babies.empty()) return 0;
    double sum = 0;
    for (const auto& [family, counts] : babies) sum += static_cast<double>(counts.second) / counts.first;
    return 100.0 * sum / static_cast<double>(babies.size());
  }
};

double share(int n, int of) { return of ? 100.0 * n / of : 0.0; }

void printSummary(const std::string& what, const Tally& t) {
  std::printf("%s: cry clips: %d of %zu babies, any episode %.1f %%, cry episode %.1f %% (per baby %.1f %%, "
              "opened as cry %.1f %%), median onset %.2f s (cry episodes %.2f s, until a cry episode is open "
              "%.2f s); other clips: %d, false cry %d (%.1f %%), voice %d\n",
              what.c_str(), t.cryClips, t.babies.size(), share(t.anyDetected, t.cryClips),
              share(t.cryDetected, t.cryClips), t.perBaby(), share(t.cryOpenedAsCry, t.cryClips),
              median(t.latencies), median(t.cryOnsets), median(t.toCry), t.otherClips, t.falseCry,
              share(t.falseCry, t.otherClips), t.voiceClips);
  if (!t.falseCryBy.empty()) {
    std::vector<std::pair<int, std::string>> by;
    for (const auto& [label, count] : t.falseCryBy) by.emplace_back(-count, label);
    std::sort(by.begin(), by.end());
    std::printf("  false cries by the top label of the window that made them: ");
    for (std::size_t i = 0; i < by.size(); ++i)
      std::printf("%s%s %d", i ? ", " : "", by[i].second.empty() ? "?" : by[i].second.c_str(), -by[i].first);
    std::printf("\n");
  }
}

// Each baby whose cry clips did not all get a cry episode.
void printBabies(const std::string& what, const Tally& t) {
  std::string missed;
  for (const auto& [family, counts] : t.babies) {
    if (counts.second == counts.first) continue;
    missed += " " + family + " " + std::to_string(counts.second) + "/" + std::to_string(counts.first);
  }
  std::printf("  %s, babies not always heard crying (clips with a cry episode/clips):%s\n", what.c_str(),
              missed.empty() ? " none" : missed.c_str());
}

void printMachineLine(const std::string& prefix, const Tally& t) {
  std::printf("%scry_clips=%d cry_detected=%d any_detected=%d false_cry_clips=%d other_clips=%d "
              "voice_clips=%d median_latency_s=%.2f cry_opened_as_cry=%d median_cry_onset_s=%.2f "
              "median_time_to_cry_s=%.2f babies=%zu per_baby_cry_pct=%.1f\n",
              prefix.c_str(), t.cryClips, t.cryDetected, t.anyDetected, t.falseCry, t.otherClips,
              t.voiceClips, median(t.latencies), t.cryOpenedAsCry, median(t.cryOnsets), median(t.toCry),
              t.babies.size(), t.perBaby());
}

int usage() {
  std::fprintf(stderr,
               "usage: cry-bench [--model PATH] [--sensitivity low|normal|high|all] "
               "[--calibration fitted|labels|raw|FILE] [--labels baby|baby+sobbing] "
               "[--part fitting|checking|all] [--voice INFANT ADULT WINDOWS] [--float] [--cache DIR] "
               "[--list PATH] --cry DIR... --other DIR...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto began = std::chrono::steady_clock::now();
  fs::path model = fs::path(TOLLY_SOURCE_DIR) / "models/yamnet.tflite";
  std::vector<Sensitivity> sensitivities{Sensitivity::normal};
  CryLabels labels = CryLabels::babyCryOrSobbing;
  std::string calibrationChoice = "fitted";
  std::optional<Part> onlyPart;
  fs::path cacheFolder = fs::path(TOLLY_BINARY_DIR) / "cry-bench-cache";
  fs::path listPath = fs::path(TOLLY_BINARY_DIR) / "cry-bench-misses.txt";
  std::vector<fs::path> cryDirs, otherDirs;
  std::vector<fs::path>* current = nullptr;
  bool withFloat = false;
  std::optional<std::tuple<float, float, int>> voice;
  fs::path windowsPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--float") {
      withFloat = true;
    } else if (arg == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (arg == "--sensitivity" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "all") {
        sensitivities = {Sensitivity::low, Sensitivity::normal, Sensitivity::high};
      } else {
        auto s = sensitivityFromRaw(v);
        if (!s) return usage();
        sensitivities = {*s};
      }
    } else if (arg == "--labels" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v != "baby" && v != "baby+sobbing") return usage();
      labels = v == "baby" ? CryLabels::babyCry : CryLabels::babyCryOrSobbing;
    } else if (arg == "--calibration" && i + 1 < argc) {
      calibrationChoice = argv[++i];
    } else if (arg == "--part" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "fitting") onlyPart = Part::fitting;
      else if (v == "checking") onlyPart = Part::checking;
      else if (v != "all") return usage();
    } else if (arg == "--voice" && i + 3 < argc) {
      voice = {std::stof(argv[i + 1]), std::stof(argv[i + 2]), std::stoi(argv[i + 3])};
      i += 3;
    } else if (arg == "--windows" && i + 1 < argc) {
      windowsPath = argv[++i];
    } else if (arg == "--cache" && i + 1 < argc) {
      cacheFolder = argv[++i];
    } else if (arg == "--list" && i + 1 < argc) {
      listPath = argv[++i];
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
  YamnetCalibration calibration = YamnetCalibration::fitted();
  if (calibrationChoice == "raw") {
    calibration = YamnetCalibration::uncalibrated(labels);
  } else if (calibrationChoice == "labels") {
    calibration.head = {};
  } else if (calibrationChoice != "fitted") {
    auto read = readCalibration(calibrationChoice);
    if (!read) {
      std::fprintf(stderr, "cry-bench: cannot read the calibration table %s\n", calibrationChoice.c_str());
      return 2;
    }
    calibration = *read;
  }
  if (voice)
    std::tie(calibration.infantVoiceAtLeast, calibration.adultVoiceAtLeast, calibration.voiceWindows) = *voice;
  if (calibration.voiceWindows < 1 || calibration.voiceWindows > YamnetCryHead::maxWindows) return usage();
  if (cryDirs.empty() && otherDirs.empty()) {
    const fs::path audio = fs::path(TOLLY_SHARED_DIR) / "audio";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(audio, ec)) {
      if (!entry.is_directory()) continue;
      const auto folder = entry.path().filename();
      (folder == "cry" || folder == "cry-lab" ? cryDirs : otherDirs).push_back(entry.path());
    }
    const fs::path hard = fs::path(TOLLY_BINARY_DIR) / "hard-negatives";
    if (fs::is_directory(hard, ec)) otherDirs.push_back(hard);
  }
  std::vector<Clip> clips;
  for (const auto& d : cryDirs) collect(d, true, clips);
  for (const auto& d : otherDirs) collect(d, false, clips);
  if (onlyPart) std::erase_if(clips, [&](const Clip& c) { return c.part != *onlyPart; });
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
  // The network itself, loaded only when a clip's scores are not cached yet.
  struct Network {
    YamnetPrecision precision;
    ScoreCache<Scores> cache;
    ScoreCache<Embedding> embeddingCache;
    std::unique_ptr<SharedYamnetModel> loaded;
  };
  std::error_code ec;
  if (!fs::exists(model, ec)) {
    std::fprintf(stderr, "cry-bench: no sound model at %s\n", model.c_str());
    return 1;
  }
  const std::string modelHash = sha256File(model).substr(0, 16);
  std::vector<Network> networks;
  // An embedding file is named as its scores file with "-emb" before ".f32".
  for (auto precision : {YamnetPrecision::int8, YamnetPrecision::float32}) {
    if (precision == YamnetPrecision::float32 && !withFloat) break;
    const std::string key =
        modelHash + (precision == YamnetPrecision::int8 ? "-int8-" : "-float-") + kFeedVersion;
    networks.push_back({precision, ScoreCache<Scores>(cacheFolder, key),
                        ScoreCache<Embedding>(cacheFolder, key + "-emb"), {}});
  }
  int computedClips = 0;
  using Outputs = std::pair<std::vector<Scores>, std::vector<Embedding>>;
  auto scoresOf = [&](Network& n, const std::string& clipHash, const std::vector<float>& audio)
      -> std::optional<Outputs> {
    const fs::path file = n.cache.fileFor(clipHash), embeddingFile = n.embeddingCache.fileFor(clipHash);
    auto cached = n.cache.load(file);
    auto cachedEmbeddings = n.embeddingCache.load(embeddingFile);
    if (cached && cachedEmbeddings && cached->size() == cachedEmbeddings->size())
      return Outputs{std::move(*cached), std::move(*cachedEmbeddings)};
    if (!n.loaded) {
      try {
        n.loaded = std::make_unique<SharedYamnetModel>(
            YamnetModel::load(model.string(), YamnetKernels::best(), n.precision));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "cry-bench: %s\n", e.what());
        return std::nullopt;
      }
    }
    ++computedClips;
    auto outputs = computeScores(*n.loaded, audio);
    n.cache.store(file, outputs.first);
    n.embeddingCache.store(embeddingFile, outputs.second);
    return outputs;
  };

  std::ofstream list(listPath);
  std::ofstream windows;
  if (!windowsPath.empty()) windows.open(windowsPath);
  // index.tsv lists every clip any run has scored (a run of one part keeps the
  // other's lines): clip path -> the rest of its line.
  std::map<std::string, std::string> index;
  {
    std::ifstream in(cacheFolder / "index.tsv");
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.rfind('\t');
      if (tab != std::string::npos) index[line.substr(tab + 1)] = line.substr(0, tab);
    }
  }
  // Tallies by network, sensitivity and part, and by source folder too.
  std::map<std::tuple<std::size_t, Sensitivity, Part>, Tally> tallies;
  std::map<std::tuple<std::size_t, Sensitivity, Part, std::string>, Tally> folderTallies;
  int skipped = 0, differing = 0;
  auto row = [](const Outcome& o) {
    char latency[32] = "-";
    if (o.latency) std::snprintf(latency, sizeof latency, "%.2f", *o.latency);
    char text[96];
    std::snprintf(text, sizeof text, "%-7s %-5s %-5s %8s", o.anyEpisode ? "yes" : "no",
                  o.cryEpisode ? "cry" : o.voiceEpisode ? "voice" : "-", o.becameCry ? "cry" : "-", latency);
    return std::string(text);
  };
  std::printf("%-6s %-8s %-6s %-7s %-5s %-5s %8s  %s\n", "kind", "part", "sens", "episode", "first",
              "later", "latency", withFloat ? "file (float reference's result when it differs)" : "file");
  for (const auto& clip : clips) {
    const auto decoded = decodeFile(clip.path);
    if (!decoded) {
      ++skipped;
      continue;
    }
    const auto audio = withRoom(*decoded);
    const std::string clipHash = sha256File(clip.path);
    std::vector<Outputs> scores;
    for (auto& n : networks) {
      auto s = scoresOf(n, clipHash, audio);
      if (!s) return 1;
      scores.push_back(std::move(*s));
      if (n.precision == YamnetPrecision::int8) {
        index[clip.path.string()] = n.cache.fileFor(clipHash).filename().string() + '\t' +
                                    (clip.cry ? "cry" : "other") + '\t' + name(clip.part) + '\t' +
                                    clip.folder;
      }
    }
    // The voice of each window the network saw, as the classifier computes it.
    std::vector<VoicePitch> pitches;
    if (calibration.asksVoice() || windows.is_open()) {
      for (std::size_t end = YamnetSoundClassifier::windowFrames; end <= audio.size();
           end += YamnetSoundClassifier::hopFrames)
        pitches.push_back(YamnetSoundClassifier::voiceOf(audio.data() + end - YamnetModel::sampleCount));
    }
    if (windows.is_open()) {
      // Every window's confidences without the voice veto, beside its voice.
      YamnetCalibration unvetoed = calibration;
      unvetoed.infantVoiceAtLeast = 0;
      RecentWindows recent;
      const auto& [clipScores, clipEmbeddings] = scores[0];
      for (std::size_t i = 0; i < clipScores.size(); ++i) {
        const std::int64_t end = YamnetSoundClassifier::windowFrames + static_cast<std::int64_t>(i) * YamnetSoundClassifier::hopFrames;
        const bool head = YamnetSoundClassifier::headMayHear(audio.data() + end - YamnetModel::sampleCount);
        const auto w = YamnetSoundClassifier::windowFor(clipScores[i], unvetoed, end, head ? &clipEmbeddings[i] : nullptr, &recent);
        windows << (clip.cry ? "cry" : "other") << '\t' << name(clip.part) << '\t' << clip.folder << '\t'
                << clip.path.filename().string() << '\t' << i << '\t' << (w ? w->cryConfidence : -1) << '\t'
                << pitches[i].loudFrames << '\t' << pitches[i].highShare << '\t' << pitches[i].lowShare << '\t'
                << (w ? w->top[0] : std::string("-")) << '\n';
      }
    }
    for (Sensitivity sensitivity : sensitivities) {
      const std::string sens(rawValue(sensitivity));
      std::vector<Outcome> outcomes;
      for (std::size_t n = 0; n < networks.size(); ++n) {
        outcomes.push_back(
            runDetector(audio, scores[n].first, scores[n].second, pitches, calibration, sensitivity));
        tallies[{n, sensitivity, clip.part}].add(clip, outcomes.back());
        folderTallies[{n, sensitivity, clip.part, clip.folder}].add(clip, outcomes.back());
      }
      const Outcome& o = outcomes[0];
      std::string differs;
      if (withFloat && row(outcomes[1]) != row(o)) {
        differs = "  [float: " + row(outcomes[1]) + "]";
        ++differing;
      }
      std::printf("%-6s %-8s %-6s %s  %s%s\n", clip.cry ? "cry" : "other", name(clip.part), sens.c_str(),
                  row(o).c_str(), clip.path.filename().c_str(), differs.c_str());
      const char* verdict = nullptr;
      if (clip.cry && !o.anyEpisode) verdict = "missed";
      else if (clip.cry && !o.becameCry) verdict = "talking-only";
      else if (clip.cry && !o.cryEpisode) verdict = "talking-first";
      else if (!clip.cry && o.becameCry) verdict = "false-cry";
      if (verdict) {
        char latency[32] = "-";
        if (o.cryLatency) std::snprintf(latency, sizeof latency, "%.2f", *o.cryLatency);
        list << sens << '\t' << name(clip.part) << '\t' << verdict << '\t' << latency << '\t'
             << clip.path.string() << '\t' << o.openedBy << '\n';
      }
    }
  }
  {
    std::ofstream out(cacheFolder / "index.tsv");
    for (const auto& [path, rest] : index) out << rest << '\t' << path << '\n';
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string tableName =
      calibrationChoice == "raw" ? std::string("raw scores (") +
                                       (labels == CryLabels::babyCry ? "baby" : "baby+sobbing") + ")"
                                 : calibrationChoice;
  std::printf("\ncalibration %s, %d files skipped (not audio), %zu clips, %d clips ran the network, "
              "%.1f s\n",
              tableName.c_str(), skipped, clips.size(), computedClips, seconds);
  std::printf("misses and false cries, clip by clip: %s\n", listPath.c_str());
  if (withFloat) std::printf("%d clip runs with a different outcome in float\n", differing);
  for (std::size_t n = 0; n < networks.size(); ++n) {
    const char* net = networks[n].precision == YamnetPrecision::int8 ? "8-bit" : "float";
    for (Sensitivity s : sensitivities) {
      for (Part p : {Part::fitting, Part::checking}) {
        auto it = tallies.find({n, s, p});
        if (it == tallies.end()) continue;
        const std::string what = std::string(net) + " " + std::string(rawValue(s)) + " " + name(p);
        printSummary(what, it->second);
        printBabies(what, it->second);
        for (const auto& [key, tally] : folderTallies) {
          if (std::get<0>(key) != n || std::get<1>(key) != s || std::get<2>(key) != p) continue;
          printSummary("  " + what + " " + std::get<3>(key) + "/", tally);
        }
      }
    }
  }
  for (std::size_t n = 0; n < networks.size(); ++n) {
    const std::string net = networks[n].precision == YamnetPrecision::int8 ? "" : "float ";
    for (Sensitivity s : sensitivities) {
      Tally whole;
      for (Part p : {Part::fitting, Part::checking}) {
        auto it = tallies.find({n, s, p});
        if (it == tallies.end()) continue;
        printMachineLine(net + "sensitivity=" + std::string(rawValue(s)) + " part=" + name(p) + " ",
                         it->second);
        whole.merge(it->second);
      }
      printMachineLine(net + "sensitivity=" + std::string(rawValue(s)) + " part=all ", whole);
      for (const auto& [key, tally] : folderTallies) {
        if (std::get<0>(key) != n || std::get<1>(key) != s) continue;
        printMachineLine(net + "folder=" + std::get<3>(key) + " sensitivity=" + std::string(rawValue(s)) +
                             " part=" + name(std::get<2>(key)) + " ",
                         tally);
      }
    }
  }
  return 0;
}
