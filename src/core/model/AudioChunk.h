#pragma once

#include <cstdint>
#include <vector>

namespace tolly {

// The only audio format handed to detection: mono 32-bit float samples at
// 16 kHz, a fixed number per chunk (800, 50 ms).
struct AudioChunk {
  static constexpr int sampleRate = 16000;

  std::vector<float> samples;
  std::int64_t framePosition = 0;  // First sample's index since the decoder was created.
  double hostTime = 0;             // Clock time the chunk was completed (its last sample).
  float rmsDB = -160;
  float peakDB = -160;
};

}  // namespace tolly
