/*
 * Parses a RIFF/WAVE file read whole into memory, walking its chunks until the data chunk, and
 * resamples 8 kHz audio to 16 kHz for callers that need that rate.
 */
#include "support/WavFile.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

namespace tolly::test {

namespace {
// memcpy reads fields at any byte offset without alignment concerns.
uint32_t u32(const std::vector<uint8_t>& b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t u16(const std::vector<uint8_t>& b, std::size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
}  // namespace

WavFile WavFile::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    throw std::runtime_error(path + ": not a WAV file");
  WavFile wav;
  bool pcm16mono = false;
  // Each chunk is a 4-byte id, a 4-byte size, then the body.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = u32(b, at + 4);
    const std::size_t body = at + 8;
    // Compared against the remaining length rather than added to body, so a huge size cannot
    // overflow.
    if (size > b.size() - body) throw std::runtime_error(path + ": truncated chunk");
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
      // Format 1 (PCM), one channel and 16 bits per sample; the rate is at body offset 4.
      pcm16mono = u16(b, body) == 1 && u16(b, body + 2) == 1 && u16(b, body + 14) == 16;
      wav.sampleRate = static_cast<int>(u32(b, body + 4));
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      // A data chunk that comes before any fmt chunk also ends here.
      if (!pcm16mono) throw std::runtime_error(path + ": not 16-bit mono PCM");
      wav.samples.resize(size / 2);
      // Scaled by 32768, so -32768 maps to -1 and 32767 to just under 1.
      for (std::size_t i = 0; i < wav.samples.size(); ++i)
        wav.samples[i] = static_cast<int16_t>(u16(b, body + 2 * i)) / 32768.0f;
      return wav;
    }
    // Odd-sized bodies are padded to even length: a size of 3 moves on to body + 4.
    at = body + size + (size & 1);
  }
  throw std::runtime_error(path + ": no data chunk");
}

std::vector<float> WavFile::at16kHz() const {
  if (sampleRate == 16000) return samples;
  if (sampleRate != 8000) throw std::runtime_error("unsupported sample rate " + std::to_string(sampleRate));
  // Even outputs are the input samples; odd ones are interpolated halfway
  // with a Hann-windowed sinc of 16 taps a side.
  constexpr int half = 16;
  std::vector<float> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out[2 * i] = samples[i];
    double sum = 0;
    // Taps i-15 to i+16 lie at distances -15.5 to 15.5 from output 2i+1; taps past either end of
    // the input are skipped.
    for (int j = -half + 1; j <= half; ++j) {
      const long at = static_cast<long>(i) + j;
      if (at < 0 || at >= static_cast<long>(samples.size())) continue;
      const double x = j - 0.5;  // Distance from the midpoint, in input samples.
      const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / half);
      sum += samples[at] * sinc * window;
    }
    out[2 * i + 1] = static_cast<float>(sum);
  }
  return out;
}

}  // namespace tolly::test
