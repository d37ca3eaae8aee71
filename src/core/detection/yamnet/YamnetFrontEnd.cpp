#include "core/detection/yamnet/YamnetFrontEnd.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

extern "C" {
#include <libavutil/tx.h>
}

namespace tolly {

YamnetFrontEnd::YamnetFrontEnd(std::span<const float> window, std::span<const float> melWeights,
                               std::span<const float> melBias)
    : window_(window.begin(), window.end()), melBias_(melBias.begin(), melBias.end()) {
  if (window.size() != frameLength || melBias.size() != bandCount ||
      melWeights.size() != static_cast<std::size_t>(bandCount) * binCount)
    throw std::invalid_argument("YamnetFrontEnd: window, mel weights or bias of the wrong size");
  bins_.resize(binCount);
  for (int k = 0; k < binCount; ++k) {
    int first = bandCount, last = -1;
    for (int m = 0; m < bandCount; ++m) {
      if (melWeights[m * binCount + k] != 0.0f) {
        first = std::min(first, m);
        last = m;
      }
    }
    if (last < 0) continue;
    bins_[k].firstBand = first;
    for (int m = first; m <= last; ++m) bins_[k].weights.push_back(melWeights[m * binCount + k]);
  }
  const float scale = 1.0f;
  av_tx_fn fn = nullptr;
  if (av_tx_init(&fft_, &fn, AV_TX_FLOAT_RDFT, 0, fftLength, &scale, 0) < 0 || !fft_)
    throw std::runtime_error("Cannot set up the audio FFT");
  fftFn_ = fn;
}

YamnetFrontEnd::~YamnetFrontEnd() { av_tx_uninit(&fft_); }

void YamnetFrontEnd::compute(const float* samples, float* patch) {
  for (int f = 0; f < frameCount; ++f) {
    const float* in = samples + f * hop;
    for (int i = 0; i < frameLength; ++i) frame_[i] = in[i] * window_[i];
    for (int i = frameLength; i < fftLength; ++i) frame_[i] = 0.0f;
    fftFn_(fft_, spectrum_, frame_, sizeof(float));

    float mel[bandCount];
    for (int m = 0; m < bandCount; ++m) mel[m] = melBias_[m];
    for (int k = 0; k < binCount; ++k) {
      const BinWeights& b = bins_[k];
      if (b.weights.empty()) continue;
      const float re = spectrum_[2 * k], im = spectrum_[2 * k + 1];
      const float magnitude = std::sqrt(re * re + im * im);
      for (std::size_t j = 0; j < b.weights.size(); ++j) mel[b.firstBand + j] += magnitude * b.weights[j];
    }
    float* out = patch + f * bandCount;
    for (int m = 0; m < bandCount; ++m) out[m] = std::log(mel[m]);
  }
}

}  // namespace tolly
