#pragma once

#include <string>
#include <vector>

namespace tolly::test {

// A mono 16-bit PCM WAV file read whole, samples scaled to +-1. Throws
// std::runtime_error on anything else.
struct WavFile {
  int sampleRate = 0;
  std::vector<float> samples;

  static WavFile read(const std::string& path);

  // The samples at 16 kHz: as is, or doubled from 8 kHz by windowed-sinc
  // interpolation. Other rates throw.
  std::vector<float> at16kHz() const;
};

}  // namespace tolly::test
