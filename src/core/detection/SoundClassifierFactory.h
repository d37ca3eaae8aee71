#pragma once

#include "core/detection/ClassificationWindow.h"
#include "core/detection/SoundClassifier.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace tolly {

// Why no classifier could be built; `reason` is a short user-readable text
// ("model file not found at ...").
struct SoundClassifierFailure {
  std::string reason;
  friend bool operator==(const SoundClassifierFailure&, const SoundClassifierFailure&) = default;
};

// Builds sound classifiers. A cry detector calls make() on its analysis queue
// each time it needs a (new) classifier.
struct SoundClassifierFactory {
  // Both callable from any thread, any number of times.
  using OnResult = std::function<void(const ClassificationWindow&)>;
  using OnError = std::function<void(const std::string&)>;
  using Made = std::variant<std::unique_ptr<SoundClassifier>, SoundClassifierFailure>;

  std::function<Made(OnResult onResult, OnError onError)> make;

  // A factory that always fails with `reason`: for a host with no classifier.
  static SoundClassifierFactory unavailable(std::string reason);
};

}  // namespace tolly
