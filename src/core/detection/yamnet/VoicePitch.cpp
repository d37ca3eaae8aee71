#include "core/detection/yamnet/VoicePitch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tolly {

namespace {

// Pitch is searched at 4 kHz: a fundamental up to 1 kHz and its first
// harmonics fit, and the search costs a sixteenth of what it would at 16 kHz.
constexpr int kDecimation = 4;
constexpr int kRate = VoicePitch::sampleRate / kDecimation;
constexpr int kFrame = 128;                // 32 ms.
constexpr int kMinLag = kRate / 1000;      // 1000 Hz.
constexpr int kMaxLag = kRate / 75;        // 75 Hz.

struct Frame {
  double energy = 0;
  float fundamental = 0;  // 0: not voiced.
};

// The fundamental of the frame at `x` (kFrame samples and kMaxLag after it,
// mean already taken off), or 0 when no lag correlates to voicedAt.
float fundamentalAt(const float* x, double energy) {
  std::array<float, kMaxLag + 1> r{};
  // Energies of the lagged frames, slid one sample at a time.
  double lagged = 0;
  for (int i = kMinLag; i < kMinLag + kFrame; ++i) lagged += double(x[i]) * x[i];
  for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
    float sum = 0;
    for (int i = 0; i < kFrame; ++i) sum += x[i] * x[i + lag];
    r[lag] = lagged > 0 ? static_cast<float>(sum / std::sqrt(energy * lagged)) : 0.0f;
    lagged += double(x[lag + kFrame]) * x[lag + kFrame] - double(x[lag]) * x[lag];
  }
  // Each peak's height and place between lags, by a parabola through it and
  // its neighbours: at 4 kHz a high voice's period falls between lags, where
  // the sampled correlation can sit well under the true peak.
  struct Peak {
    float lag, height;
  };
  std::array<Peak, kMaxLag> peaks;
  std::size_t count = 0;
  float best = 0;
  for (int lag = kMinLag + 1; lag < kMaxLag; ++lag) {
    const float a = r[lag - 1], b = r[lag], c = r[lag + 1];
    if (b < a || b < c || b <= 0) continue;
    const float den = a - 2 * b + c;
    const float shift = den < 0 ? std::clamp(0.5f * (a - c) / den, -0.5f, 0.5f) : 0.0f;
    const float height = std::min(1.0f, b - 0.25f * (a - c) * shift);
    peaks[count++] = {static_cast<float>(lag) + shift, height};
    best = std::max(best, height);
  }
  if (best < VoicePitch::voicedAt) return 0;
  // The shortest lag that peaks near the best: a period's multiples correlate
  // about as well, and taking one of them would halve the pitch.
  for (std::size_t i = 0; i < count; ++i)
    if (peaks[i].height >= 0.9f * best) return static_cast<float>(kRate) / peaks[i].lag;
  return 0;  // The best is at the edge of the range: no pitch the search believes.
}

constexpr int kTaps = 31;

std::array<float, kTaps> lowPass() {
  constexpr double cutoff = 1700.0 / VoicePitch::sampleRate;  // Of the sample rate.
  std::array<float, kTaps> taps{};
  double sum = 0;
  for (int k = 0; k < kTaps; ++k) {
    const double n = k - (kTaps - 1) / 2.0;
    const double sinc = n == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * n) / (M_PI * n);
    const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * (k + 1) / (kTaps + 1));
    taps[k] = static_cast<float>(sinc * hann);
    sum += taps[k];
  }
  for (auto& t : taps) t = static_cast<float>(t / sum);
  return taps;
}

}  // namespace

VoicePitch VoicePitch::of(std::span<const float> samples) {
  // To 4 kHz through a low-pass at about 1.7 kHz (a Hann-windowed sinc), so
  // that a cry's harmonics above 2 kHz do not fold back between its own.
  static const std::array<float, kTaps> taps = lowPass();
  std::vector<float> decimated;
  decimated.reserve(samples.size() / kDecimation);
  for (std::size_t i = 0; i + kTaps <= samples.size(); i += kDecimation) {
    float sum = 0;
    for (int k = 0; k < kTaps; ++k) sum += taps[k] * samples[i + k];
    decimated.push_back(sum);
  }
  std::vector<Frame> frames;
  std::array<float, kFrame + kMaxLag + 1> x;
  for (std::size_t start = 0; start + x.size() <= decimated.size(); start += kFrame) {
    double mean = 0;
    for (std::size_t i = 0; i < x.size(); ++i) mean += decimated[start + i];
    mean /= static_cast<double>(x.size());
    double energy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<float>(decimated[start + i] - mean);
      if (i < kFrame) energy += double(x[i]) * x[i];
    }
    Frame f;
    // A NaN or infinity makes the energy one too: such a frame is never loud.
    f.energy = std::isfinite(energy) ? energy : 0;
    frames.push_back(f);
    if (f.energy > 0) frames.back().fundamental = fundamentalAt(x.data(), energy);
  }
  VoicePitch p;
  double loudest = 0;
  for (const auto& f : frames) loudest = std::max(loudest, f.energy);
  const double floor = std::max(loudest * std::pow(10.0, -loudWithinDb / 10.0),
                                double(quietestRms) * quietestRms * kFrame);
  int high = 0, low = 0;
  for (const auto& f : frames) {
    if (f.energy <= 0 || f.energy < floor) continue;
    ++p.loudFrames;
    if (f.fundamental >= infantFromHz) ++high;
    else if (f.fundamental > 0) ++low;
  }
  if (p.loudFrames > 0) {
    p.highShare = static_cast<float>(high) / static_cast<float>(p.loudFrames);
    p.lowShare = static_cast<float>(low) / static_cast<float>(p.loudFrames);
  }
  return p;
}

}  // namespace tolly
