#pragma once

// A scripted sound classifier for detector tests. The factory records every
// classifier it makes; a test answers through a made classifier's callbacks,
// either at once from analyze() (`answer`) or later, as a classifier with its
// own thread would.

#include "core/detection/SoundClassifierFactory.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolly::test {

class FakeSoundClassifiers {
public:
  struct Made {
    SoundClassifierFactory::OnResult onResult;
    SoundClassifierFactory::OnError onError;
    std::vector<std::int64_t> positions;  // framePosition of each analyze().
    bool alive = true;

    // A window covering the second of audio before `endFrame`.
    void answer(float cry, std::int64_t endFrame, float voice = 0) const {
      onResult(ClassificationWindow{cry, voice, endFrame - 16000, endFrame, {}});
    }
  };

  // Called from inside analyze() with the classifier, its samples and position.
  std::function<void(Made&, std::span<const float>, std::int64_t)> answer;
  std::optional<std::string> failWith;     // make() fails with this reason...
  std::optional<std::string> throwWith;    // ...or throws this.
  int attempts = 0;
  std::vector<std::shared_ptr<Made>> made;

  SoundClassifierFactory factory() {
    return {[this](SoundClassifierFactory::OnResult onResult,
                   SoundClassifierFactory::OnError onError) -> SoundClassifierFactory::Made {
      attempts += 1;
      if (throwWith) throw std::runtime_error(*throwWith);
      if (failWith) return SoundClassifierFailure{*failWith};
      auto m = std::make_shared<Made>();
      m->onResult = std::move(onResult);
      m->onError = std::move(onError);
      made.push_back(m);
      return std::make_unique<Classifier>(this, m);
    }};
  }

  const Made& latest() const { return *made.back(); }

private:
  class Classifier final : public SoundClassifier {
  public:
    Classifier(FakeSoundClassifiers* owner, std::shared_ptr<Made> made)
        : owner_(owner), made_(std::move(made)) {}
    ~Classifier() override { made_->alive = false; }
    void analyze(std::span<const float> samples, std::int64_t framePosition) override {
      made_->positions.push_back(framePosition);
      if (owner_->answer) owner_->answer(*made_, samples, framePosition);
    }

  private:
    FakeSoundClassifiers* owner_;
    std::shared_ptr<Made> made_;
  };
};

}  // namespace tolly::test
