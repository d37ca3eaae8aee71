#pragma once

#include "server/watch/CryDetecting.h"

namespace tolly {

// Stands in for a cry detector when detection is not part of the build: it
// never cries, stays "starting" and ignores audio. Any thread.
class UnavailableCryDetector final : public CryDetecting {
public:
  void feed(const AudioChunk&) override {}
  Subscription<CryState> cry() override { return cry_.subscribe(); }
  Subscription<DetectorHealth> health() override { return health_.subscribe(); }
  std::optional<double> lastClassificationAt() const override { return std::nullopt; }
  bool isCrying() const override { return false; }
  void reset() override {}

private:
  Broadcast<CryState> cry_{CryState{}};
  Broadcast<DetectorHealth> health_{DetectorHealth::starting()};
};

}  // namespace tolly
