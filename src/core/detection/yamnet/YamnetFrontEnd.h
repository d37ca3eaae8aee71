#pragma once

#include <cstddef>
#include <span>
#include <vector>

struct AVTXContext;

namespace tolly {

// Turns 15,600 samples of 16 kHz mono audio into the 96 x 64 log-mel patch the
// YAMNet network reads: 96 frames of 400 samples every 160, each multiplied by
// the model's window, zero-padded to 512, transformed by a real FFT; the 257
// magnitudes are mapped to 64 mel bands by the model's weights and bias, then
// the natural logarithm is taken. The window, mel weights and bias come from
// the model file, so the patch is the one the model was built for.
//
// Owns scratch buffers and an FFT context: one caller at a time. Not copyable.
class YamnetFrontEnd {
public:
  static constexpr int sampleCount = 15600;
  static constexpr int frameLength = 400;
  static constexpr int hop = 160;
  static constexpr int fftLength = 512;
  static constexpr int binCount = fftLength / 2 + 1;
  static constexpr int frameCount = 96;
  static constexpr int bandCount = 64;
  static constexpr int patchSize = frameCount * bandCount;

  // window: frameLength values; melWeights: bandCount x binCount, one row per
  // band; melBias: bandCount values (added before the logarithm).
  YamnetFrontEnd(std::span<const float> window, std::span<const float> melWeights,
                 std::span<const float> melBias);
  ~YamnetFrontEnd();
  YamnetFrontEnd(const YamnetFrontEnd&) = delete;
  YamnetFrontEnd& operator=(const YamnetFrontEnd&) = delete;

  // samples: sampleCount values. patch: patchSize values, frame-major.
  void compute(const float* samples, float* patch);

private:
  // Each band's filter covers only a few neighbouring FFT bins; keeping just
  // those weights makes the mel step a few hundred multiply-adds. A band sums
  // its bins in rising order in a register of its own.
  struct BandWeights {
    int firstBin = 0;
    std::vector<float> weights;
  };

  std::vector<float> window_;
  std::vector<BandWeights> bands_;  // bandCount entries.
  std::vector<float> melBias_;

  AVTXContext* fft_ = nullptr;
  void (*fftFn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;
  alignas(64) float frame_[fftLength];
  alignas(64) float spectrum_[fftLength + 2];
  alignas(64) float magnitude_[binCount];
};

}  // namespace tolly
