#pragma once

#include <cstdint>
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
};

}  // namespace tolly
