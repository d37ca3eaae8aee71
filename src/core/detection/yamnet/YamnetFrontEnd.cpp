/*
 * Builds YAMNet's log-mel patch. The constructor checks the model's window and mel tables, keeps
 * each band's nonzero weight span and sets up a real FFT. compute then reuses these and the member
 * scratch buffers for every frame, so one front end serves one caller at a time.
 */
#include "core/detection/yamnet/YamnetFrontEnd.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

extern "C" {
#include <libavutil/tx.h>
}

namespace tolly {
namespace {

// Parameters that cannot alias let the compiler vectorise the product
// (each product rounds alone, so the result is the same as one at a time).
void multiply(const float* __restrict a, const float* __restrict b, float* __restrict out, int count) {
  for (int i = 0; i < count; ++i) out[i] = a[i] * b[i];
}

}  // namespace

YamnetFrontEnd::YamnetFrontEnd(std::span<const float> window, std::span<const float> melWeights,
                               std::span<const float> melBias)
    : window_(window.begin(), window.end()), melBias_(melBias.begin(), melBias.end()) {
  if (window.size() != frameLength || melBias.size() != bandCount ||
      melWeights.size() != static_cast<std::size_t>(bandCount) * binCount)
    throw std::invalid_argument("YamnetFrontEnd: window, mel weights or bias of the wrong size");
  bands_.resize(bandCount);
  for (int m = 0; m < bandCount; ++m) {
    const float* row = melWeights.data() + static_cast<std::size_t>(m) * binCount;
    // Keeps the span from a band's first to last nonzero weight, including any zeros inside it. A
    // band with no nonzero weight keeps firstBin 0 and no weights, so its output is the log of its
    // bias alone.
    int first = binCount, last = -1;
    for (int k = 0; k < binCount; ++k) {
      if (row[k] != 0.0f) {
        first = std::min(first, k);
        last = k;
      }
    }
    if (last < 0) continue;
    bands_[m].firstBin = first;
    bands_[m].weights.assign(row + first, row + last + 1);
  }
  const float scale = 1.0f;
  av_tx_fn fn = nullptr;
  // An unnormalised real FFT of fftLength points; it writes binCount interleaved real and
  // imaginary pairs, hence fftLength + 2 floats in spectrum_.
  if (av_tx_init(&fft_, &fn, AV_TX_FLOAT_RDFT, 0, fftLength, &scale, 0) < 0 || !fft_)
    throw std::runtime_error("Cannot set up the audio FFT");
  fftFn_ = fn;
}

YamnetFrontEnd::~YamnetFrontEnd() { av_tx_uninit(&fft_); }

void YamnetFrontEnd::compute(const float* samples, float* patch) {
  for (int f = 0; f < frameCount; ++f) {
    // Frame 95 starts at 95 × 160 = 15200 and ends at 15599, which uses exactly sampleCount
    // samples. The zero padding is rewritten on every frame because frame_ is shared.
    multiply(samples + f * hop, window_.data(), frame_, frameLength);
    std::fill(frame_ + frameLength, frame_ + fftLength, 0.0f);
    fftFn_(fft_, spectrum_, frame_, sizeof(float));
    for (int k = 0; k < binCount; ++k) {
      const float re = spectrum_[2 * k], im = spectrum_[2 * k + 1];
      magnitude_[k] = std::sqrt(re * re + im * im);
    }
    float* out = patch + f * bandCount;
    for (int m = 0; m < bandCount; ++m) {
      const BandWeights& band = bands_[m];
      const float* bins = magnitude_ + band.firstBin;
      float mel = melBias_[m];
      for (std::size_t j = 0; j < band.weights.size(); ++j) mel += bins[j] * band.weights[j];
      out[m] = std::log(mel);
    }
  }
}

}  // namespace tolly
