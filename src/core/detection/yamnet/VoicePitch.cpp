#include "core/detection/yamnet/VoicePitch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tolly {

namespace {

// Pitch is searched at 8 kHz: a fundamental up to 1 kHz and its first
// harmonics fit, and the search costs a quarter of what it would at 16 kHz.
constexpr int kRate = VoicePitch::sampleRate / 2;
constexpr int kFrame = 256;                // 32 ms.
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
  float best = 0;
  for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
    float sum = 0;
    for (int i = 0; i < kFrame; ++i) sum += x[i] * x[i + lag];
    r[lag] = lagged > 0 ? static_cast<float>(sum / std::sqrt(energy * lagged)) : 0.0f;
    best = std::max(best, r[lag]);
    lagged += double(x[lag + kFrame]) * x[lag + kFrame] - double(x[lag]) * x[lag];
  }
  if (best < VoicePitch::voicedAt) return 0;
  // The shortest lag that peaks near the best: a period's multiples correlate
  // about as well, and taking one of them would halve the pitch.
  for (int lag = kMinLag + 1; lag < kMaxLag; ++lag) {
    if (r[lag] >= 0.9f * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      // Between samples, by a parabola through the peak and its neighbours.
      const float a = r[lag - 1], b = r[lag], c = r[lag + 1];
      const float den = a - 2 * b + c;
      const float shift = den < 0 ? std::clamp(0.5f * (a - c) / den, -0.5f, 0.5f) : 0.0f;
      return static_cast<float>(kRate) / (static_cast<float>(lag) + shift);
    }
  }
  return 0;  // The best is at the edge of the range: no pitch the search believes.
}

}  // namespace

VoicePitch VoicePitch::of(std::span<const float> samples) {
  // Halve the rate through a [1 2 1]/4 filter.
  std::vector<float> half;
  half.reserve(samples.size() / 2);
  for (std::size_t i = 1; i + 1 < samples.size(); i += 2)
    half.push_back(0.25f * samples[i - 1] + 0.5f * samples[i] + 0.25f * samples[i + 1]);
  std::vector<Frame> frames;
  std::array<float, kFrame + kMaxLag + 1> x;
  for (std::size_t start = 0; start + x.size() <= half.size(); start += kFrame) {
    double mean = 0;
    for (std::size_t i = 0; i < x.size(); ++i) mean += half[start + i];
    mean /= static_cast<double>(x.size());
    double energy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<float>(half[start + i] - mean);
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
