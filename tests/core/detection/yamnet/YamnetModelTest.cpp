/*
 * Tests YamnetModel end to end on recordings from the test data. It compares float scores against
 * test::YamnetReference and 8-bit scores against float, and checks that kernel versions agree and
 * that a batch matches classifying one window at a time. It also checks weight memory, recognition
 * of crying and speech, and load failures. window() cuts sampleCount samples from a recording,
 * while everyWindow() sweeps every recording at 4000-sample steps. The load tests write altered
 * copies of the model to temporary files and expect a YamnetLoadError naming the path and reason,
 * or, for random corruption, either that error or a classification that returns.
 */
#include "core/detection/yamnet/YamnetModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>

#include <unistd.h>

#include "core/detection/yamnet/YamnetClasses.h"
#include "support/TestData.h"
#include "support/WavFile.h"
#include "support/YamnetReference.h"

namespace tolly {
namespace {

// 0.975 s of a recording starting at `offset` seconds, zero-padded if short.
std::vector<float> window(const std::string& relative, double offset) {
  std::vector<float> all = test::WavFile::read(test::testDataPath(relative)).at16kHz();
  std::vector<float> w(YamnetModel::sampleCount, 0.0f);
  // The start is clamped to the recording length and the copy takes at most what remains. So a
  // late offset yields a zero-padded or all-zero window instead of reading past the data.
  const std::size_t start = std::min(all.size(), static_cast<std::size_t>(offset * YamnetModel::sampleRate));
  std::copy_n(all.begin() + static_cast<long>(start), std::min(w.size(), all.size() - start), w.begin());
  return w;
}

const char* const kCry1 = "cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav";
const char* const kCry2 = "cry/belly_pain-549a46d8-9c84-430e-ade8-97eae2bef787-1430130772174-1.7-m-48-bp.wav";
const char* const kCry3 = "cry/tired-06c4cfa2-7fa6-4fda-91a1-ea186a4acc64-1430029221058-1.7-f-26-ti.wav";
const char* const kSpeech = "speech/arctic_a0010.wav";
const char* const kNoise = "noise/doing_the_dishes-9s-to-12s.wav";

TEST(YamnetModelTest, MatchesThePlainReferenceOnRecordings) {
  test::YamnetReference reference(test::yamnetModelPath());
  // The float path: the reference the 8-bit one is checked against.
  YamnetModel best = YamnetModel::load(test::yamnetModelPath(), YamnetKernels::best(), YamnetPrecision::float32);
  YamnetModel portable =
      YamnetModel::load(test::yamnetModelPath(), YamnetKernels::portable(), YamnetPrecision::float32);
  const struct {
    const char* name;
    std::vector<float> samples;
  } cases[] = {
      {"cry", window(kCry1, 1.0)},
      {"another cry", window(kCry2, 2.0)},
      {"speech", window(kSpeech, 0.5)},
      {"dishes", window(kNoise, 1.0)},
      {"silence", std::vector<float>(YamnetModel::sampleCount, 0.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference output must hold exactly one score per class before the models are compared
    // with it.
    const std::vector<float> want = reference.run(c.samples);
    ASSERT_EQ(want.size(), static_cast<std::size_t>(YamnetModel::classCount));
    // Both the best and the portable float models must stay finite and come within 1e-4 of the
    // reference on every class.
    for (YamnetModel* model : {&best, &portable}) {
      const auto got = model->classify(c.samples.data());
      float worst = 0;
      for (int i = 0; i < YamnetModel::classCount; ++i) {
        ASSERT_TRUE(std::isfinite(got[i]));
        worst = std::max(worst, std::abs(got[i] - want[i]));
      }
      EXPECT_LT(worst, 1e-4f);
    }
  }
}

// The labels the detector reads.
const int kLabels[] = {YamnetClasses::babyCry,   YamnetClasses::cryingSobbing, YamnetClasses::speech,
                       YamnetClasses::shout,     YamnetClasses::yell,          YamnetClasses::childrenShouting,
                       YamnetClasses::screaming};

// Every window the classifier would see (1 s, every 0.25 s) of every
// recording the tests use, and silence.
std::vector<std::pair<std::string, std::vector<float>>> everyWindow() {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test::testDataPath(""))) {
    if (entry.path().extension() != ".wav") continue;
    const std::vector<float> all = test::WavFile::read(entry.path().string()).at16kHz();
    const std::string name = entry.path().filename().string();
    // Windows end every 4000 samples from 16000 on. The max keeps one window even for a recording
    // shorter than 16000 samples.
    for (std::size_t end = 16000; end <= std::max<std::size_t>(all.size(), 16000); end += 4000) {
      std::vector<float> w(YamnetModel::sampleCount, 0.0f);
      for (std::size_t i = 0; i < w.size(); ++i) {
        // Each window counts back sampleCount samples from its end. Positions past the recording's
        // last sample stay zero, so tail windows and short recordings are zero-padded.
        const std::size_t at = end - YamnetModel::sampleCount + i;
        if (at < all.size()) w[i] = all[at];
      }
      out.emplace_back(name + " window ending " + std::to_string(end / 16000.0) + " s", std::move(w));
    }
  }
  out.emplace_back("silence", std::vector<float>(YamnetModel::sampleCount, 0.0f));
  return out;
}

TEST(YamnetModelTest, EightBitScoresStayWithinTwoHundredthsOfFloat) {
  YamnetModel reference = YamnetModel::load(test::yamnetModelPath(), YamnetKernels::best(), YamnetPrecision::float32);
  // Loaded without a precision argument, and the assertion requires that default to be int8.
  YamnetModel int8 = YamnetModel::load(test::yamnetModelPath());
  ASSERT_EQ(int8.precision(), YamnetPrecision::int8);
  float worst = 0;
  std::string where;
  int windows = 0;
  for (const auto& [name, samples] : everyWindow()) {
    const auto want = reference.classify(samples.data());
    const auto got = int8.classify(samples.data());
    ++windows;
    for (int label : kLabels) {
      const float d = std::abs(got[label] - want[label]);
      // Only the labels the detector reads are held to 0.02; the other classes are not checked
      // here.
      EXPECT_LE(d, 0.02f) << name << ", " << YamnetClasses::names[label] << ": 8-bit " << got[label]
                          << ", float " << want[label];
      if (d > worst) {
        worst = d;
        where = name + ", " + std::string(YamnetClasses::names[label]);
      }
    }
  }
  // Stops the sweep from passing with an empty or nearly empty test data directory.
  EXPECT_GT(windows, 100);
  std::printf("8-bit vs float over %d windows: largest difference %.4f (%s)\n", windows, worst, where.c_str());
}

// Each instruction set the processor has, forced: the same scores as the
// plain C++ version (the 8-bit products are identical; only the float 3x3
// convolutions round differently).
TEST(YamnetModelTest, EveryKernelVersionGivesTheSameScores) {
  // Loaded without a precision argument, like each forced version below, so all of them run in the
  // same precision with the portable scores as the baseline.
  YamnetModel plain = YamnetModel::load(test::yamnetModelPath(), YamnetKernels::portable());
  const std::vector<float> cry = window(kCry1, 1.0), speech = window(kSpeech, 0.5);
  const auto wantCry = plain.classify(cry.data()), wantSpeech = plain.classify(speech.data());
  for (const YamnetKernels* kernels : YamnetKernels::all()) {
    if (!kernels->runsHere()) {
      std::printf("[ SKIPPED  ] %s kernels: this processor lacks their instructions\n", kernels->name);
      continue;
    }
    SCOPED_TRACE(kernels->name);
    YamnetModel model = YamnetModel::load(test::yamnetModelPath(), *kernels);
    // The model must report the very kernel object it was loaded with, not a fallback.
    EXPECT_EQ(&model.kernels(), kernels);
    const auto gotCry = model.classify(cry.data()), gotSpeech = model.classify(speech.data());
    for (int i = 0; i < YamnetModel::classCount; ++i) {
      EXPECT_NEAR(gotCry[i], wantCry[i], 1e-3f) << YamnetClasses::names[i];
      EXPECT_NEAR(gotSpeech[i], wantSpeech[i], 1e-3f) << YamnetClasses::names[i];
    }
  }
}

// Windows of several cameras classified together: each gets exactly (bit for
// bit) the scores and embedding it gets alone, whatever the batch's size, its
// place in it and its neighbours (silence, a loud one), with every kernel
// version this processor runs, in both precisions.
TEST(YamnetModelTest, ABatchGivesEveryWindowExactlyWhatItGetsAlone) {
  std::vector<std::vector<float>> windows;
  for (const char* file : {kCry1, kCry2, kCry3, kSpeech, kNoise})
    for (double offset : {0.0, 0.7, 1.5}) windows.push_back(window(file, offset));
  // The silent window and a constant 1.0 window serve as the quiet and loud neighbours.
  windows.emplace_back(YamnetModel::sampleCount, 0.0f);
  windows.emplace_back(YamnetModel::sampleCount, 1.0f);
  // Fifteen windows from five files at three offsets, plus the two synthetic ones.
  ASSERT_EQ(windows.size(), 17u);
  for (const YamnetPrecision precision : {YamnetPrecision::int8, YamnetPrecision::float32}) {
    for (const YamnetKernels* kernels : YamnetKernels::available()) {
      SCOPED_TRACE(std::string(kernels->name) + (precision == YamnetPrecision::int8 ? " 8-bit" : " float"));
      YamnetModel model = YamnetModel::load(test::yamnetModelPath(), *kernels, precision);
      std::vector<std::array<float, YamnetModel::classCount>> alone;
      std::vector<YamnetModel::Embedding> aloneEmbedding(windows.size());
      for (std::size_t i = 0; i < windows.size(); ++i)
        alone.push_back(model.classify(windows[i].data(), &aloneEmbedding[i]));
      // Batches of every size from 16 down to 1, each starting one window
      // further on, so every window sits at many places among different others.
      for (int count = 16; count >= 1; --count) {
        SCOPED_TRACE("batch of " + std::to_string(count));
        // A batch of count windows starts at index 16 - count and wraps modulo 17. For example,
        // count 16 takes windows 0 to 15, and count 1 takes window 15 alone.
        const std::size_t first = static_cast<std::size_t>(16 - count);
        std::vector<const float*> samples;
        for (int i = 0; i < count; ++i) samples.push_back(windows[(first + i) % windows.size()].data());
        std::vector<std::array<float, YamnetModel::classCount>> scores(static_cast<std::size_t>(count));
        std::vector<YamnetModel::Embedding> embedding(static_cast<std::size_t>(count));
        std::vector<YamnetModel::Embedding*> want;
        // Every other window asks for its embedding.
        for (int i = 0; i < count; ++i) want.push_back(i % 2 == 0 ? &embedding[static_cast<std::size_t>(i)] : nullptr);
        // Places with a null entry in want request no embedding, yet their scores are still
        // compared below.
        model.classifyBatch(samples.data(), count, scores.data(), want.data());
        for (int i = 0; i < count; ++i) {
          const std::size_t w = (first + static_cast<std::size_t>(i)) % windows.size();
          // Whole arrays are compared with EXPECT_EQ, so a difference in any bit of any class
          // score fails.
          EXPECT_EQ(scores[static_cast<std::size_t>(i)], alone[w]) << "window " << w << " at place " << i;
          if (want[static_cast<std::size_t>(i)]) {
            EXPECT_EQ(embedding[static_cast<std::size_t>(i)], aloneEmbedding[w]) << "window " << w;
          }
        }
      }
    }
  }
}

TEST(YamnetModelTest, HoldsTheWeightsOnceInEightBits) {
  const YamnetModel int8 = YamnetModel::load(test::yamnetModelPath());
  const YamnetModel reference =
      YamnetModel::load(test::yamnetModelPath(), YamnetKernels::best(), YamnetPrecision::float32);
  // About 3.7 million weights: under 4.5 MB as bytes, over 14 MB as floats.
  EXPECT_LT(int8.weightBytes(), 4'500'000u);
  EXPECT_GT(reference.weightBytes(), 14'000'000u);
}

TEST(YamnetModelTest, RecognisesCryingAndSpeech) {
  YamnetModel model = YamnetModel::load(test::yamnetModelPath());
  // Returns the indices of the three highest scores, highest first, found by partially sorting all
  // class indices.
  auto top3 = [](const std::array<float, YamnetModel::classCount>& s) {
    std::array<int, YamnetModel::classCount> order;
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + 3, order.end(), [&](int a, int b) { return s[a] > s[b]; });
    return std::vector<int>(order.begin(), order.begin() + 3);
  };
  // Windows where each recording is crying (they also hold pauses and babble).
  const struct {
    const char* path;
    double at;
  } cries[] = {{kCry1, 0.5}, {kCry2, 4.25}, {kCry3, 1.0}, {kCry3, 5.0}};
  for (const auto& cry : cries) {
    SCOPED_TRACE(std::string(cry.path) + " at " + std::to_string(cry.at));
    const auto scores = model.classify(window(cry.path, cry.at).data());
    const auto top = top3(scores);
    // Baby cry must both exceed 0.5 and rank in the top three; the failure message names the
    // actual top three.
    EXPECT_GT(scores[YamnetClasses::babyCry], 0.5f);
    EXPECT_TRUE(std::find(top.begin(), top.end(), YamnetClasses::babyCry) != top.end())
        << YamnetClasses::names[top[0]] << ", " << YamnetClasses::names[top[1]] << ", "
        << YamnetClasses::names[top[2]];
  }
  const auto speech = model.classify(window(kSpeech, 0.5).data());
  EXPECT_EQ(top3(speech)[0], YamnetClasses::speech);
  EXPECT_LT(speech[YamnetClasses::babyCry], 0.1f);
}

TEST(YamnetModelLoadTest, RefusesUnusableFilesNamingThem) {
  // Naming the directory by process id keeps concurrent runs from sharing files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tolly-yamnet-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  std::ifstream in(test::yamnetModelPath(), std::ios::binary);
  const std::vector<uint8_t> model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(model.empty()) << test::yamnetModelPath();
  struct Case {
    std::string name, path, reason;
  };
  // Each case pairs a path with the text the error must contain besides that path: a missing file,
  // plain text, and the first 2,000,000 bytes of the real model.
  std::vector<Case> cases{
      {"missing", (dir / "absent.tflite").string(), "No such file or directory"},
      {"not a model", write("text.tflite", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}),
       "not a TensorFlow Lite model"},
      {"truncated", write("short.tflite", {model.begin(), model.begin() + 2'000'000}),
       "runs past the end"},
  };
  // The output tensor's shape [1, 521] becomes [1, 520].
  std::vector<uint8_t> other = model;
  const uint8_t shape[] = {2, 0, 0, 0, 1, 0, 0, 0, 0x09, 0x02, 0, 0};
  auto at = std::search(other.begin(), other.end(), std::begin(shape), std::end(shape));
  // The test stops if the pattern is absent, since the case would then load the unchanged model.
  ASSERT_NE(at, other.end());
  // Every match, not only the first, has the byte at offset 8 changed from 0x09 to 0x08.
  for (auto next = at; next != other.end();
       next = std::search(next + 1, other.end(), std::begin(shape), std::end(shape)))
    next[8] = 0x08;
  cases.push_back({"other graph", write("other.tflite", other), "not the expected YAMNet model"});
  // The zero points of the 1024-channel weights (a vector of 1024 int64
  // zeros) get one nonzero entry: asymmetric weights the 8-bit kernels do not
  // take.
  std::vector<uint8_t> asymmetric = model;
  std::vector<uint8_t> zeroPoints(4 + 1024 * 8, 0);
  zeroPoints[1] = 0x04;
  int patched = 0;
  for (auto next = std::search(asymmetric.begin(), asymmetric.end(), zeroPoints.begin(), zeroPoints.end());
       next != asymmetric.end();
       next = std::search(next + 1, asymmetric.end(), zeroPoints.begin(), zeroPoints.end())) {
    // Skips the 4-byte prefix and sets the 8-byte entry at index 5 to 1, in every matching vector.
    next[4 + 5 * 8] = 1;
    ++patched;
  }
  ASSERT_GT(patched, 0);
  cases.push_back({"asymmetric weights", write("asymmetric.tflite", asymmetric), "nonzero zero point"});
  // Each file must raise YamnetLoadError with both the path and the reason in its message; a
  // successful load is a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      YamnetModel::load(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const YamnetLoadError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(YamnetModelLoadTest, CorruptedModelsAreRefusedOrLoadWithoutCrashing) {
  std::ifstream in(test::yamnetModelPath(), std::ios::binary);
  const std::vector<uint8_t> model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(model.empty()) << test::yamnetModelPath();
  // One file per process id, overwritten in each of the 12 rounds.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("tolly-yamnet-corrupt-" + std::to_string(::getpid()) + ".tflite"))
                               .string();
  // A fixed seed makes the same bytes flip on every run.
  std::mt19937 random(99);
  std::vector<float> silence(YamnetModel::sampleCount, 0.0f);
  for (int i = 0; i < 12; ++i) {
    // Offsets come from random() % 200'000 counted back from the last byte. XOR with 0x5A changes
    // each chosen byte, and if the same byte is picked twice the second flip undoes the first.
    std::vector<uint8_t> corrupt = model;
    // Tables live in the last 200 kB; flip a few bytes there.
    for (int f = 0; f < 4; ++f) corrupt[model.size() - 1 - random() % 200'000] ^= 0x5A;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(corrupt.data()),
                                                static_cast<std::streamsize>(corrupt.size()));
    try {
      // Either load refuses with YamnetLoadError, which is swallowed here, or the model must
      // classify silence. Any other exception or a crash fails the test.
      YamnetModel::load(path).classify(silence.data());
    } catch (const YamnetLoadError&) {
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tolly
