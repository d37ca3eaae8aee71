#pragma once

#include "core/audio/SPSCRingCore.h"

#include <cstdint>
#include <optional>

namespace tolly {

// An SPSCRingCore with its sample rate, for owners that hand the core (a
// copy sharing its state) to a render callback. Same thread rules as the core.
class SPSCRing {
public:
  // The configuration defaults to JitterConfig::standard(sampleRate).
  SPSCRing(int sampleRate, std::int64_t capacity, std::optional<JitterConfig> config = std::nullopt)
      : sampleRate_(sampleRate),
        core_(SPSCRingCore::make(capacity, config.value_or(JitterConfig::standard(sampleRate)))) {}
  SPSCRing(const SPSCRing&) = delete;
  SPSCRing& operator=(const SPSCRing&) = delete;

  int sampleRate() const { return sampleRate_; }
  const SPSCRingCore& core() const { return core_; }

  bool write(const float* samples, std::int64_t count) { return core_.write(samples, count); }
  void readJitter(float* out, std::int64_t frames) { core_.readJitter(out, frames); }

private:
  const int sampleRate_;
  const SPSCRingCore core_;
};

}  // namespace tolly
