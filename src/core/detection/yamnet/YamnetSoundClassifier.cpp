/*
 * Turns a camera's sample stream into reported classification windows. feed keeps the newest
 * 16,000 samples and calls back at each window end, first after 16,000 contiguous samples and then
 * every 4,000; a gap resets the history. windowEndingNow captures what delivery needs for that
 * window before the buffer moves on. analyze classifies and delivers inline. analyzeThen copies
 * the usable windows to the shared model's thread and delivers them there in their original order,
 * through a Delivery both sides share. The file also lists where a model is looked for and builds
 * a factory that loads it once for all classifiers.
 */
#include "core/detection/yamnet/YamnetSoundClassifier.h"

#include "core/detection/yamnet/YamnetClassMap.h"
#include "core/detection/yamnet/YamnetClasses.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>

namespace tolly {

YamnetSoundClassifier::YamnetSoundClassifier(std::shared_ptr<SharedYamnetModel> model,
                                             YamnetCalibration calibration,
                                             SoundClassifierFactory::OnResult onResult)
    : model_(std::move(model)), delivery_(std::make_shared<Delivery>()) {
  delivery_->calibration = std::move(calibration);
  delivery_->onResult = std::move(onResult);
  recent_.reserve(windowFrames);
}

// Taking the mutex makes destruction wait for a delivery in progress. After gone is set, queued
// jobs deliver nothing. Because the mutex is recursive, destruction on the thread already
// delivering does not block itself.
YamnetSoundClassifier::~YamnetSoundClassifier() {
  std::lock_guard lock(delivery_->mutex);
  delivery_->gone = true;
}

void YamnetSoundClassifier::Delivery::deliverLocked(const Due& due,
                                                    const std::array<float, YamnetModel::classCount>* scores,
                                                    const YamnetModel::Embedding* embedding) {
  // A released classifier gets no result and no change to its history.
  if (gone) return;
  // A broken window still breaks the run of windows the calibration reads.
  if (!due.usable) {
    recentWindows.clear();
    return;
  }
  // No result rather than a made-up one: the watchdog rebuilds the classifier
  // if windows keep coming out unusable.
  if (auto window = windowFor(*scores, calibration, due.endFrame, due.withHead ? embedding : nullptr,
                              &recentWindows, due.pitch ? &*due.pitch : nullptr))
    onResult(*window);
}

std::optional<ClassificationWindow> YamnetSoundClassifier::windowFor(
    const std::array<float, YamnetModel::classCount>& scores, const YamnetCalibration& calibration,
    std::int64_t endFrame, const YamnetModel::Embedding* embedding, RecentWindows* recent,
    const VoicePitch* pitch) {
  // The number of earlier windows the cry head's run needs: with head.windows 3 it is 2.
  const int before = calibration.head.windows - 1;
  // Without a history, the lowest head is 0 when earlier windows are needed and 1 when none are,
  // so a one-window head is not held back.
  const auto confidences = calibration.apply(scores, embedding, recent ? recent->highestCryLabels() : 0.0f,
                                             recent ? recent->lowestHead(before) : (before > 0 ? 0.0f : 1.0f),
                                             pitch,
                                             recent ? recent->highestInfantVoice(calibration.voiceWindows - 1) : 0.0f);
  if (!confidences) {
    // A window the calibration rejects also ends the stretch it was judging.
    if (recent) recent->clear();
    return std::nullopt;
  }
  if (recent) recent->note(*confidences);
  ClassificationWindow w;
  w.cryConfidence = confidences->cry;
  w.voiceConfidence = confidences->voice;
  w.startFrame = endFrame - windowFrames;
  w.endFrame = endFrame;
  std::array<int, YamnetModel::classCount> order;
  std::iota(order.begin(), order.end(), 0);
  // NaN ranks last: it would break the ordering the sort relies on.
  auto rank = [&](int i) { return std::isnan(scores[i]) ? -INFINITY : scores[i]; };
  // Only the three best classes are ordered, from highest to lowest score.
  std::partial_sort(order.begin(), order.begin() + 3, order.end(),
                    [&](int a, int b) { return rank(a) > rank(b); });
  for (int i = 0; i < 3; ++i) w.top.emplace_back(YamnetClasses::names[order[i]]);
  return w;
}

void YamnetSoundClassifier::feed(std::span<const float> samples, std::int64_t framePosition,
                                 const std::function<void()>& due) {
  if (samples.empty()) return;
  // Samples that claim an earlier frame than expected are treated as continuing at nextFrame_.
  // Only a later frame counts as skipped audio: with nextFrame_ 8000, a position of 8000 continues
  // and 12000 resets.
  const std::int64_t position = std::max(framePosition, nextFrame_);
  if (position != nextFrame_) {
    // Audio was skipped: a window must never join two stretches of sound.
    recent_.clear();
    std::lock_guard lock(delivery_->mutex);
    delivery_->recentWindows.clear();
    contiguous_ = 0;
  }
  nextFrame_ = position;
  std::size_t offset = 0;
  while (offset < samples.size()) {
    // Feed up to the next window end (every hop once a whole window is in).
    std::int64_t untilWindow = hopFrames - (contiguous_ - windowFrames) % hopFrames;
    // Before the first window, take everything up to 16,000: at 5,000 that is 11,000.
    if (contiguous_ < windowFrames) untilWindow = windowFrames - contiguous_;
    const std::size_t take =
        std::min<std::size_t>(samples.size() - offset, static_cast<std::size_t>(untilWindow));
    recent_.insert(recent_.end(), samples.begin() + static_cast<std::ptrdiff_t>(offset),
                   samples.begin() + static_cast<std::ptrdiff_t>(offset + take));
    // Keeps only the newest windowFrames samples, which newest() indexes from.
    if (recent_.size() > windowFrames) {
      recent_.erase(recent_.begin(),
                    recent_.begin() + static_cast<std::ptrdiff_t>(recent_.size() - windowFrames));
    }
    offset += take;
    contiguous_ += static_cast<std::int64_t>(take);
    nextFrame_ += static_cast<std::int64_t>(take);
    // Each take stops at a window end, so due fires exactly once at each boundary the samples
    // reach.
    if (contiguous_ >= windowFrames && (contiguous_ - windowFrames) % hopFrames == 0) due();
  }
}

bool YamnetSoundClassifier::headMayHear(const float* samples) {
  const float first = samples[0];
  // False only when every sample equals the first.
  return !std::all_of(samples, samples + YamnetModel::sampleCount, [first](float x) { return x == first; });
}

VoicePitch YamnetSoundClassifier::voiceOf(const float* samples) {
  return VoicePitch::of({samples, YamnetModel::sampleCount});
}

// Runs only from feed's callback, where recent_ is full, so newest() points at the last
// sampleCount samples.
YamnetSoundClassifier::Due YamnetSoundClassifier::windowEndingNow() const {
  // The network takes the newest 15,600 samples of the 16,000-sample window.
  // A broken sample would reach the 8-bit quantiser as NaN or infinity, whose
  // conversion to an integer is undefined: the window is no result.
  const float* samples = newest();
  Due due;
  due.endFrame = nextFrame_;
  due.usable = std::all_of(samples, samples + YamnetModel::sampleCount, [](float x) { return std::isfinite(x); });
  // The head is consulted only when the calibration has one and the samples vary.
  due.withHead = due.usable && !delivery_->calibration.head.empty() && headMayHear(samples);
  // Here, on the camera's own analysis queue: the model's thread serves every camera.
  if (due.usable && delivery_->calibration.asksVoice()) due.pitch = voiceOf(samples);
  return due;
}

void YamnetSoundClassifier::analyze(std::span<const float> samples, std::int64_t framePosition) {
  feed(samples, framePosition, [this] {
    const Due due = windowEndingNow();
    std::optional<std::array<float, YamnetModel::classCount>> scores;
    // embedding_ is filled only when the head will read it; deliverLocked ignores it otherwise.
    if (due.usable) scores = model_->classify(newest(), due.withHead ? &embedding_ : nullptr);
    std::lock_guard lock(delivery_->mutex);
    delivery_->deliverLocked(due, scores ? &*scores : nullptr, &embedding_);
  });
}

bool YamnetSoundClassifier::analyzeThen(std::span<const float> samples, std::int64_t framePosition,
                                        std::function<void()> finished) {
  // Dues and windows are collected in the same order; windows holds only the usable ones.
  std::vector<Due> dues;
  std::vector<SharedYamnetModel::Window> windows;
  feed(samples, framePosition, [&] {
    dues.push_back(windowEndingNow());
    if (dues.back().usable) windows.push_back({std::vector<float>(newest(), newest() + YamnetModel::sampleCount)});
  });
  // False means nothing was queued and `finished` will not be called; true means it runs later on
  // the model's thread.
  if (dues.empty()) return false;
  if (windows.empty()) {
    // Only broken windows: nothing for the network, but they still end a run.
    std::lock_guard lock(delivery_->mutex);
    for (const Due& due : dues) delivery_->deliverLocked(due, nullptr, nullptr);
    return false;
  }
  // The job holds the Delivery and a copy of the dues, not `this`, so it stays valid after the
  // classifier is gone.
  auto deliver = [delivery = delivery_, dues, finished = std::move(finished)](
                     const std::vector<SharedYamnetModel::Result>& results) {
    {
      std::lock_guard lock(delivery->mutex);
      std::size_t next = 0;
      for (const Due& due : dues) {
        // Results exist only for usable dues, so `next` advances only on those, which keeps each
        // result paired with its own window.
        const SharedYamnetModel::Result* result = due.usable ? &results[next++] : nullptr;
        delivery->deliverLocked(due, result ? &result->scores : nullptr, result ? &result->embedding : nullptr);
      }
    }
    // Called outside the lock, and even when the classifier has gone.
    finished();
  };
  model_->classifyLater(std::move(windows), std::move(deliver));
  return true;
}

std::vector<std::filesystem::path> soundModelCandidates(
    const std::optional<std::filesystem::path>& explicitPath,
    const std::filesystem::path& dataFolder, const std::filesystem::path& bundledFolder) {
  std::vector<std::filesystem::path> candidates;
  if (explicitPath) candidates.push_back(*explicitPath);
  // A variable that is set but empty is skipped.
  if (const char* env = std::getenv("TOLLY_YAMNET_MODEL"); env && *env) candidates.emplace_back(env);
  candidates.push_back(dataFolder / "models" / "yamnet.tflite");
  candidates.emplace_back("/usr/share/tollymac/yamnet.tflite");
  // An installed /usr/bin/tollymac brings /usr/share/tollymac again.
  if (!bundledFolder.empty()) {
    // Normalising means a bundled folder such as /usr/bin/../share/tollymac matches the fixed
    // entry and is not listed twice.
    const auto bundled = (bundledFolder / "yamnet.tflite").lexically_normal();
    if (std::find(candidates.begin(), candidates.end(), bundled) == candidates.end())
      candidates.push_back(bundled);
  }
  return candidates;
}

namespace {

const YamnetKernels& chosenKernels() {
  const char* env = std::getenv("TOLLY_YAMNET_KERNELS");
  // An unset variable passes an empty name.
  return YamnetKernels::named(env ? env : "");
}

}  // namespace

SoundClassifierFactory makeYamnetFactory(std::vector<std::filesystem::path> candidates,
                                         YamnetCalibration calibration, YamnetPrecision precision,
                                         SharedYamnetModel::Report report) {
  struct Cache {
    std::mutex mutex;  // Guards model.
    std::shared_ptr<SharedYamnetModel> model;
  };
  // Shared by every make() call, so the model loads at most once successfully; failures are not
  // cached and a later make() tries again.
  auto cache = std::make_shared<Cache>();
  SoundClassifierFactory factory;
  factory.make = [cache, candidates = std::move(candidates), calibration = std::move(calibration),
                  precision, report](
                     SoundClassifierFactory::OnResult onResult,
                     SoundClassifierFactory::OnError) -> SoundClassifierFactory::Made {
    std::shared_ptr<SharedYamnetModel> model;
    {
      std::lock_guard lock(cache->mutex);
      if (!cache->model) {
        std::optional<std::filesystem::path> found;
        std::string looked;  // Every place tried, in order.
        for (const auto& c : candidates) {
          looked += (looked.empty() ? "" : ", ") + c.string();
          std::error_code ec;
          // With the error_code overload, a path that cannot be checked counts as absent instead
          // of throwing.
          if (std::filesystem::exists(c, ec)) {
            found = c;
            break;
          }
        }
        if (!found) return SoundClassifierFailure{"no sound model found (looked for " + looked + ")"};
        // A mismatching class map fails the make() and does not move on to a later candidate.
        if (const auto map = YamnetClassMap::besideModel(*found)) {
          if (auto why = map->mismatch(*found, calibration.labelsRead()))
            return SoundClassifierFailure{*why + " (looked for " + looked + ")"};
        }
        try {
          cache->model = std::make_shared<SharedYamnetModel>(
              YamnetModel::load(found->string(), chosenKernels(), precision), report);
        } catch (const std::exception& e) {
          return SoundClassifierFailure{std::string(e.what()) + " (looked for " + looked + ")"};
        }
      }
      model = cache->model;
    }
    // Each classifier gets its own copy of the calibration but shares the model.
    return std::make_unique<YamnetSoundClassifier>(std::move(model), calibration, std::move(onResult));
  };
  return factory;
}

}  // namespace tolly
