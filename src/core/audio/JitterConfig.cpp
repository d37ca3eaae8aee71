#include "core/audio/JitterConfig.h"

namespace tolly {

JitterConfig JitterConfig::standard(int sampleRate) {
  const auto frames = [sampleRate](double seconds) {
    return static_cast<std::int64_t>(seconds * sampleRate);
  };
  return {frames(0.2), frames(0.5), frames(0.05), frames(0.1), 0.015, true};
}

}  // namespace tolly
