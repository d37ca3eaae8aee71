#include "core/detection/yamnet/YamnetClasses.h"
#include "core/detection/yamnet/YamnetSoundClassifier.h"
#include "support/BatchGate.h"
#include "support/TempFolder.h"
#include "support/TestData.h"
#include "support/WavFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>

namespace tolly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(YamnetSoundClassifierTest, WindowTakesTheLoudestVoiceLabelAndTheChosenCryLabels) {
  std::array<float, YamnetModel::classCount> scores{};
  scores[YamnetClasses::yell] = 0.4f;
  scores[YamnetClasses::speech] = 0.3f;
  scores[YamnetClasses::cryingSobbing] = 0.6f;
  scores[YamnetClasses::babyCry] = 0.2f;
  const auto alone = *YamnetSoundClassifier::windowFor(
      scores, YamnetCalibration::uncalibrated(CryLabels::babyCry), 20000);
  EXPECT_FLOAT_EQ(alone.voiceConfidence, 0.4f);
  EXPECT_FLOAT_EQ(alone.cryConfidence, 0.2f);
  EXPECT_EQ(alone.startFrame, 4000);
  EXPECT_EQ(alone.endFrame, 20000);
  EXPECT_THAT(alone.top, ElementsAre("Crying, sobbing", "Yell", "Speech"));
  const auto either = *YamnetSoundClassifier::windowFor(
      scores, YamnetCalibration::uncalibrated(CryLabels::babyCryOrSobbing), 20000);
  EXPECT_FLOAT_EQ(either.cryConfidence, 0.6f);

  const std::array<float, YamnetModel::classCount> none{};
  const auto quiet = *YamnetSoundClassifier::windowFor(
      none, YamnetCalibration::uncalibrated(CryLabels::babyCry), 16000);
  EXPECT_EQ(quiet.cryConfidence, 0);
  EXPECT_EQ(quiet.voiceConfidence, 0);
}

TEST(YamnetSoundClassifierTest, MissingOrBrokenModelFailsSayingWhereItLooked) {
  test::TempFolder tmp;
  const auto missing = makeYamnetFactory({tmp.path() / "a.tflite", tmp.path() / "b.tflite"},
                                         YamnetCalibration::fitted());
  auto made = missing.make([](const ClassificationWindow&) {}, [](const std::string&) {});
  ASSERT_TRUE(std::holds_alternative<SoundClassifierFailure>(made));
  const auto& reason = std::get<SoundClassifierFailure>(made).reason;
  EXPECT_THAT(reason, HasSubstr((tmp.path() / "a.tflite").string()));
  EXPECT_THAT(reason, HasSubstr((tmp.path() / "b.tflite").string()));

  // A damaged file is reported, even with a good model further down the list.
  std::ofstream(tmp.path() / "bad.tflite") << "not a model";
  const auto broken = makeYamnetFactory(
      {tmp.path() / "a.tflite", tmp.path() / "bad.tflite", test::yamnetModelPath()},
      YamnetCalibration::fitted());
  made = broken.make([](const ClassificationWindow&) {}, [](const std::string&) {});
  ASSERT_TRUE(std::holds_alternative<SoundClassifierFailure>(made));
  EXPECT_THAT(std::get<SoundClassifierFailure>(made).reason,
              HasSubstr("The sound model " + (tmp.path() / "bad.tflite").string() +
                        " is damaged or not a TensorFlow Lite model"));
  EXPECT_THAT(std::get<SoundClassifierFailure>(made).reason,
              HasSubstr("(looked for " + (tmp.path() / "a.tflite").string() + ", " +
                        (tmp.path() / "bad.tflite").string() + ")"));
}

// The table reads scores by output index: a model whose class map gives an
// output the table reads another name is refused with a line saying which,
// before any window could turn that class into crying.
TEST(YamnetSoundClassifierTest, ModelWhoseLabelsDoNotMatchTheTableIsRefused) {
  std::vector<std::string> lines;
  {
    std::ifstream in(test::yamnetClassMapPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 522u);  // Header and 521 classes.
  auto dogAt = [](std::vector<std::string> l, int index) {
    l[static_cast<std::size_t>(index) + 1] = std::to_string(index) + ",/m/0bt9lr,Dog";
    return l;
  };
  auto shorter = lines;
  shorter.pop_back();
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> map;  // None: no class map beside the model.
    std::string refusal;                          // Empty: the model is used.
  } kCases[] = {
      {"the model's own class map", lines, ""},
      {"no class map: nothing to check against", std::nullopt, ""},
      {"a class the table does not read differs", dogAt(lines, 300), ""},
      {"the baby cry output is another class", dogAt(lines, YamnetClasses::babyCry),
       "output 20 is \"Dog\" in "},
      {"a laughter output is another class", dogAt(lines, 13), "output 13 is \"Dog\" in "},
      {"a voice output is another class", dogAt(lines, YamnetClasses::speech), "output 0 is \"Dog\" in "},
      {"fewer classes", shorter, "names 520 classes, not 521"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempFolder tmp;
    const auto model = tmp.path() / "yamnet.tflite";
    std::filesystem::create_symlink(test::yamnetModelPath(), model);
    if (c.map) {
      std::ofstream out(tmp.path() / "yamnet_class_map.csv");
      for (const auto& line : *c.map) out << line << "\n";
    }
    auto made = makeYamnetFactory({model}, YamnetCalibration::fitted())
                    .make([](const ClassificationWindow&) {}, [](const std::string&) {});
    if (c.refusal.empty()) {
      EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SoundClassifier>>(made));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<SoundClassifierFailure>(made));
    const auto& reason = std::get<SoundClassifierFailure>(made).reason;
    EXPECT_THAT(reason, HasSubstr("The sound model " + model.string() +
                                  " does not match the detector's label table: "));
    EXPECT_THAT(reason, HasSubstr(c.refusal));
  }
}

// What one camera's classifier reported, from whichever thread.
struct Reported {
  std::mutex mutex;  // Guards the fields below.
  std::condition_variable changed;
  std::vector<ClassificationWindow> windows;
  int finished = 0;

  SoundClassifierFactory::OnResult onResult() {
    return [this](const ClassificationWindow& w) {
      std::lock_guard lock(mutex);
      windows.push_back(w);
    };
  }
  std::function<void()> onFinished() {
    return [this] {
      std::lock_guard lock(mutex);
      ++finished;
      changed.notify_all();
    };
  }
  bool waitForFinished(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished >= count; });
  }
};

// Several cameras' windows falling due while a batch is under way are
// classified as one batch; each camera gets exactly the windows it gets when
// classified alone and at once. A window with a broken sample, and a camera
// whose classifier is released while its window waits, change nothing for
// the others.
TEST(YamnetSoundClassifierTest, CamerasDueTogetherAreClassifiedTogetherEachAsAlone) {
  constexpr int kCameras = 6;
  const char* const files[kCameras] = {
      "cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav",
      "cry/belly_pain-549a46d8-9c84-430e-ade8-97eae2bef787-1430130772174-1.7-m-48-bp.wav",
      "speech/arctic_a0010.wav",
      "noise/doing_the_dishes-9s-to-12s.wav",
      "cry/tired-06c4cfa2-7fa6-4fda-91a1-ea186a4acc64-1430029221058-1.7-f-26-ti.wav",
      "speech/arctic_a0010.wav"};
  constexpr int kBroken = 4;    // Its window holds a NaN.
  constexpr int kReleased = 5;  // Its classifier goes while its window waits.
  std::vector<std::vector<float>> audio;
  for (const char* file : files) {
    auto samples = test::WavFile::read(test::testDataPath(file)).at16kHz();
    samples.resize(16000 + 4000);  // Two windows: at 16000 and at 20000 frames.
    audio.push_back(std::move(samples));
  }
  audio[kBroken][8000] = std::numeric_limits<float>::quiet_NaN();  // In both windows.

  // Alone: each camera's own classifier over a model of its own, synchronously.
  std::vector<std::vector<ClassificationWindow>> alone(kCameras);
  for (int c = 0; c < kCameras; ++c) {
    auto model = std::make_shared<SharedYamnetModel>(YamnetModel::load(test::yamnetModelPath()));
    YamnetSoundClassifier classifier(model, YamnetCalibration::fitted(),
                                     [&, c](const ClassificationWindow& w) { alone[c].push_back(w); });
    for (std::size_t at = 0; at < audio[c].size(); at += 800)
      classifier.analyze(std::span(audio[c]).subspan(at, 800), static_cast<std::int64_t>(at));
  }
  ASSERT_EQ(alone[0].size(), 2u);
  ASSERT_EQ(alone[kBroken].size(), 0u);

  test::BatchGate gate;
  auto model = std::make_shared<SharedYamnetModel>(YamnetModel::load(test::yamnetModelPath()),
                                                   SharedYamnetModel::Report{}, 2400, gate.hook());
  std::vector<Reported> reported(kCameras);
  std::vector<std::unique_ptr<YamnetSoundClassifier>> classifiers;
  for (int c = 0; c < kCameras; ++c)
    classifiers.push_back(std::make_unique<YamnetSoundClassifier>(model, YamnetCalibration::fitted(),
                                                                  reported[c].onResult()));
  // Every camera in step, a chunk at a time, as a hub's cameras play.
  std::vector<int> pending(kCameras, 0);
  for (std::size_t at = 0; at < audio[0].size(); at += 800) {
    for (int c = 0; c < kCameras; ++c) {
      if (!classifiers[c]) continue;
      // A camera waits for its windows before its next chunk, as a detector does.
      ASSERT_TRUE(reported[c].waitForFinished(pending[c])) << "camera " << c;
      if (classifiers[c]->analyzeThen(std::span(audio[c]).subspan(at, 800), static_cast<std::int64_t>(at),
                                      reported[c].onFinished()))
        ++pending[c];
      // The first window holds the classifying thread, so the others queue.
      if (at + 800 == 16000 && c == 0) {
        ASSERT_TRUE(gate.waitForBatches(1)) << "the first batch never started";
      }
    }
    if (at + 800 == 16000) {
      classifiers[kReleased].reset();
      gate.open();
    }
  }
  for (int c = 0; c < kCameras; ++c) {
    if (c == kReleased) continue;
    SCOPED_TRACE("camera " + std::to_string(c));
    ASSERT_TRUE(reported[c].waitForFinished(pending[c]));
    std::lock_guard lock(reported[c].mutex);
    EXPECT_EQ(reported[c].windows, alone[c]);
  }
  EXPECT_TRUE(reported[kReleased].windows.empty()) << "a released classifier reports nothing more";
  // The first window alone; then the other cameras' first windows together
  // (the broken one never reaches the network); then the second windows.
  const std::vector<int> batches = gate.batches();
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[0], 1);
  EXPECT_EQ(batches[1], kCameras - 2);
}

// The classifier gives the calibration the voice of the very samples the
// network saw: a table that calls everything a cry hears the adult's voice.
TEST(YamnetSoundClassifierTest, AnAdultsVoiceVetoesCryingInTheClassifiersWindows) {
  YamnetCalibration everythingCries = YamnetCalibration::fitted();
  everythingCries.head = {};
  everythingCries.cryCurve.knots = {{0, 1}, {1, 1}};
  everythingCries.infantVoiceAtLeast = 0.1f;
  everythingCries.adultVoiceAtLeast = 0.3f;
  std::vector<ClassificationWindow> windows;
  auto made = makeYamnetFactory({test::yamnetModelPath()}, everythingCries)
                  .make([&](const ClassificationWindow& w) { windows.push_back(w); }, [](const std::string&) {});
  auto classifier = std::move(std::get<std::unique_ptr<SoundClassifier>>(made));
  auto voiceAt = [](float hz) {
    std::vector<float> v(24000);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const float phase = 2 * 3.14159265f * hz * static_cast<float>(i) / 16000;
      for (int k = 1; k <= 5; ++k) v[i] += 0.3f * std::sin(static_cast<float>(k) * phase) / static_cast<float>(k);
    }
    return v;
  };
  classifier->analyze(voiceAt(150), 0);
  ASSERT_EQ(windows.size(), 3u);
  for (const auto& w : windows) EXPECT_EQ(w.cryConfidence, 0.0f);
  windows.clear();
  classifier->analyze(voiceAt(420), 100000);
  ASSERT_EQ(windows.size(), 3u);
  for (const auto& w : windows) EXPECT_EQ(w.cryConfidence, 1.0f);
}

TEST(YamnetSoundClassifierTest, CandidatesInOrder) {
  setenv("TOLLY_YAMNET_MODEL", "/env/yamnet.tflite", 1);
  EXPECT_THAT(soundModelCandidates(std::filesystem::path("/opt/m.tflite"), "/data", "/src/models"),
              ElementsAre("/opt/m.tflite", "/env/yamnet.tflite", "/data/models/yamnet.tflite",
                          "/usr/share/tollymac/yamnet.tflite", "/src/models/yamnet.tflite"));
  unsetenv("TOLLY_YAMNET_MODEL");
  EXPECT_THAT(soundModelCandidates(std::nullopt, "/data"),
              ElementsAre("/data/models/yamnet.tflite", "/usr/share/tollymac/yamnet.tflite"));
  // /usr/bin/tollymac's own folder is already on the list.
  EXPECT_THAT(soundModelCandidates(std::nullopt, "/data", "/usr/bin/../share/tollymac"),
              ElementsAre("/data/models/yamnet.tflite", "/usr/share/tollymac/yamnet.tflite"));
}

class YamnetWindowingTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = makeYamnetFactory({test::yamnetModelPath()}, YamnetCalibration::fitted())
                    .make([this](const ClassificationWindow& w) { windows.push_back(w); },
                          [](const std::string&) {});
    classifier = std::move(std::get<std::unique_ptr<SoundClassifier>>(made));
  }
  void feed(const std::vector<float>& audio, std::int64_t from, std::size_t chunk = 800) {
    for (std::size_t i = 0; i < audio.size(); i += chunk) {
      const auto n = std::min(chunk, audio.size() - i);
      classifier->analyze(std::span<const float>(audio.data() + i, n),
                          from + static_cast<std::int64_t>(i));
    }
  }
  std::vector<std::int64_t> ends() const {
    std::vector<std::int64_t> out;
    for (auto& w : windows) out.push_back(w.endFrame);
    return out;
  }

  std::unique_ptr<SoundClassifier> classifier;
  std::vector<ClassificationWindow> windows;
};

TEST_F(YamnetWindowingTest, OneSecondWindowsEveryQuarterSecondRestartingAfterAGap) {
  const std::vector<float> quiet(24000, 0.0f);
  feed(quiet, 0);
  EXPECT_THAT(ends(), ElementsAre(16000, 20000, 24000));
  windows.clear();
  feed(quiet, 40000);  // 16,000 frames went missing: a fresh second is needed.
  EXPECT_THAT(ends(), ElementsAre(56000, 60000, 64000));
  windows.clear();
  // A position behind what was fed counts as the next frame.
  feed(std::vector<float>(4000, 0.0f), 1000, 4000);
  EXPECT_THAT(ends(), ElementsAre(68000));
}

TEST_F(YamnetWindowingTest, RealCryScoresAsCryingAndSpeechAsVoice) {
  const auto cry = test::WavFile::read(test::testDataPath(
      "cry/hungry-02c3b725-26e4-4a2c-9336-04ddc58836d9-1430726196216-1.7-m-04-hu.wav"))
                       .at16kHz();
  feed(cry, 0);
  float cryPeak = 0;
  for (auto& w : windows) cryPeak = std::max(cryPeak, w.cryConfidence);
  EXPECT_GT(cryPeak, 0.5f);

  windows.clear();
  const auto speech =
      test::WavFile::read(test::testDataPath("speech/cmu_arctic_us_aew_a0001.wav")).at16kHz();
  feed(speech, 1'000'000);
  float voicePeak = 0, cryDuringSpeech = 0;
  for (auto& w : windows) {
    voicePeak = std::max(voicePeak, w.voiceConfidence);
    cryDuringSpeech = std::max(cryDuringSpeech, w.cryConfidence);
  }
  EXPECT_GT(voicePeak, 0.5f);
  EXPECT_LT(cryDuringSpeech, 0.3f);
}

}  // namespace
}  // namespace tolly
