#pragma once

#include "core/detection/SoundClassifierFactory.h"
#include "core/detection/yamnet/RecentWindows.h"
#include "core/detection/yamnet/SharedYamnetModel.h"
#include "core/detection/yamnet/YamnetCalibration.h"
#include "core/detection/yamnet/YamnetModel.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tolly {

// A SoundClassifier over YAMNet: it keeps the newest second of audio and,
// every 0.25 s of audio, classifies the newest 15,600 samples of that second,
// reporting the 1.0 s window [end - 16000, end) in its own frame count, with
// confidences from `calibration`. A window holding a sample that is not a
// finite number, or whose scores the calibration cannot read, is not reported. analyze()
// delivers results synchronously; analyzeThen() hands the windows to the
// shared model's classifying thread, batched with other cameras' windows,
// and delivers them from there. Analysis queue only.
class YamnetSoundClassifier final : public SoundClassifier {
public:
  static constexpr int windowFrames = 16000;
  static constexpr int hopFrames = 4000;

  YamnetSoundClassifier(std::shared_ptr<SharedYamnetModel> model, YamnetCalibration calibration,
                        SoundClassifierFactory::OnResult onResult);

  ~YamnetSoundClassifier() override;  // Waits for a delivery under way; none follows.

  void analyze(std::span<const float> samples, std::int64_t framePosition) override;
  bool analyzeThen(std::span<const float> samples, std::int64_t framePosition,
                   std::function<void()> finished) override;

  // The window a result of these scores (and embedding, for the calibration's
  // cry head) reports; none when the calibration finds no usable result in them.
  // The classifier gives the head no embedding of a window whose samples are
  // all the same (see headMayHear). `recent`, when given, holds the windows
  // before this one of the same stretch of audio, and this one is noted in it.
  static std::optional<ClassificationWindow> windowFor(
      const std::array<float, YamnetModel::classCount>& scores,
      const YamnetCalibration& calibration, std::int64_t endFrame,
      const YamnetModel::Embedding* embedding = nullptr, RecentWindows* recent = nullptr,
      const VoicePitch* pitch = nullptr);

  // The voice in the network's window of YamnetModel::sampleCount samples,
  // which `pitch` above reads.
  static VoicePitch voiceOf(const float* samples);

  // Whether the cry head may judge the network's window of these sampleCount
  // samples: not when every sample is the same. Digital silence and a stuck
  // input lie far outside what the head was trained on, and it can take them
  // for anything; the labels alone judge them.
  static bool headMayHear(const float* samples);

private:
  // A window that fell due: where it ends, and whether the network may see
  // it at all (not when a sample is not a finite number) and the cry head.
  struct Due {
    std::int64_t endFrame = 0;
    bool usable = false;
    bool withHead = false;
    std::optional<VoicePitch> pitch;  // When the calibration asks the voice.
  };
  // What delivering a result needs, shared with the jobs queued on the
  // model's thread so that a classifier released meanwhile is never touched.
  struct Delivery {
    std::recursive_mutex mutex;  // Held while delivering; the destructor waits for it.
    bool gone = false;           // The classifier was released: deliver nothing more.
    YamnetCalibration calibration;
    SoundClassifierFactory::OnResult onResult;
    RecentWindows recentWindows;  // For the voice yield and the cry head's run.
    // Reports one window's scores in order, or, for an unusable one, breaks
    // the run of windows. Under `mutex`.
    void deliverLocked(const Due& due, const std::array<float, YamnetModel::classCount>* scores,
                       const YamnetModel::Embedding* embedding);
  };

  // Feeds the samples, calling `due` for each window they complete.
  void feed(std::span<const float> samples, std::int64_t framePosition, const std::function<void()>& due);
  Due windowEndingNow() const;
  const float* newest() const { return recent_.data() + (windowFrames - YamnetModel::sampleCount); }

  const std::shared_ptr<SharedYamnetModel> model_;
  const std::shared_ptr<Delivery> delivery_;
  std::vector<float> recent_;     // The newest samples, at most windowFrames.
  YamnetModel::Embedding embedding_;  // The current window's; scratch.
  std::int64_t nextFrame_ = 0;    // Frame the next sample is expected at.
  std::int64_t contiguous_ = 0;   // Samples fed without a gap.
};

// Where the hub looks for the model, in order: an explicit path (--model),
// $TOLLY_YAMNET_MODEL, the data folder's models/yamnet.tflite,
// /usr/share/tollymac/yamnet.tflite, then yamnet.tflite in the folder of
// files that came with the program (when given and not already listed).
std::vector<std::filesystem::path> soundModelCandidates(
    const std::optional<std::filesystem::path>& explicitPath,
    const std::filesystem::path& dataFolder, const std::filesystem::path& bundledFolder = {});

// A factory that loads the first candidate that exists (once; later classifiers
// share it) and builds YamnetSoundClassifiers. A damaged file, or one whose
// class map names other classes than the calibration reads, is reported, not
// passed over for a later one. Without a usable model each make() fails with
// a reason that names every place looked.
// `precision` float32 runs the float reference (benchmarks compare with it).
// `report` receives the shared model's periodic cost summary.
SoundClassifierFactory makeYamnetFactory(std::vector<std::filesystem::path> candidates,
                                         YamnetCalibration calibration,
                                         YamnetPrecision precision = YamnetPrecision::int8,
                                         SharedYamnetModel::Report report = {});

}  // namespace tolly
