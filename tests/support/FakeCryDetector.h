#pragma once

// A scripted cry detector for watcher tests: the test publishes cry reports
// and health and sets what the accessors answer. Repeats equal values, like
// FakeCameraSource. Single-threaded use, but for feed().

#include "server/watch/CryDetecting.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tolly::test {

class FakeCryDetector final : public CryDetecting {
public:
  void feed(const AudioChunk&) override {
    fed += 1;
    if (whileFeeding) whileFeeding();
  }
  Subscription<CryState> cry() override { return cries.subscribe(); }
  Subscription<DetectorHealth> health() override { return healths.subscribe(); }
  std::optional<double> lastClassificationAt() const override { return classifiedAt; }
  bool isCrying() const override { return crying; }
  void reset() override { resets += 1; }

  // Publishes a report and makes isCrying() agree with it: a start, a
  // refresh or an end, as the detector would say it.
  void report(bool on, EpisodeCause why = EpisodeCause::cry, float confidence = 0.9f) {
    using Change = CryState::Change;
    const Change change = on ? (crying ? Change::refreshed : Change::started) : Change::ended;
    crying = on;
    cause = why;
    cries.publish(CryState{on, std::nullopt, confidence, why, confidence, change, std::nullopt});
  }

  static constexpr auto neverSame = [](const auto&, const auto&) { return false; };

  Broadcast<CryState> cries{CryState{}, 64, neverSame};
  Broadcast<DetectorHealth> healths{DetectorHealth::starting(), 64, neverSame};
  EpisodeCause cause = EpisodeCause::cry;
  std::optional<double> classifiedAt;
  bool crying = false;
  std::atomic<int> fed = 0;
  int resets = 0;
  // Runs inside feed(), on the caller's thread (a camera's audio thread).
  std::function<void()> whileFeeding;
};

class FakeCryDetectors {
public:
  CryDetectorFactory factory() {
    return [this](const CameraConfig&) {
      made.push_back(std::make_shared<FakeCryDetector>());
      made.back()->whileFeeding = whileFeeding;
      return made.back();
    };
  }

  FakeCryDetector& latest() { return *made.back(); }

  std::vector<std::shared_ptr<FakeCryDetector>> made;
  std::function<void()> whileFeeding;  // Given to every detector made.
};

}  // namespace tolly::test
