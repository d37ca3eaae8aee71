#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace tolly {

// A sound classifier fed 16 kHz mono float audio. It reports windows
// (ClassificationWindow) and error texts through the callbacks it was built
// with (see SoundClassifierFactory), later or from inside analyze(), on any
// thread.
//
// analyze() and the destructor run on one serial queue (a cry detector's
// analysis queue), never at the same time. Once destroyed, a classifier must
// not call its callbacks again.
class SoundClassifier {
public:
  virtual ~SoundClassifier() = default;

  // `framePosition` is the index of samples[0] in the classifier's own frame
  // count: 0 when it was built, growing by the samples fed. Windows report
  // their frames on that count.
  virtual void analyze(std::span<const float> samples, std::int64_t framePosition) = 0;

  // Like analyze(), but the windows these samples complete may be reported
  // after it returns: false means every one has been reported already; true
  // means `finished` will be called (once, on any thread) after the last of
  // them has been, and the caller sends nothing more before then (only the
  // destructor may come first, and then `finished` may never be called).
  // Lets a classifier shared by several cameras compute their windows
  // together. Classifiers that answer at once need not override it.
  virtual bool analyzeThen(std::span<const float> samples, std::int64_t framePosition,
                           std::function<void()> finished) {
    (void)finished;
    analyze(samples, framePosition);
    return false;
  }
};

}  // namespace tolly
