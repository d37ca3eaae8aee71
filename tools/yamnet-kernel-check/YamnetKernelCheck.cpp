// Checks, on the processor it runs on, that every kernel version of the sound
// classifier it can run gives the plain C++ version's results bit for bit, on
// random inputs of the shapes the network uses (and odd ones), and prints how
// long each version's products take against the plain one's. Built and run
// by scripts/check-aarch64 under qemu-user, where the ratio is one of
// emulated work, not a timing of real ARM hardware. Exit status 1 on any
// difference.

#include "core/detection/yamnet/YamnetInt8Kernels.h"
#include "core/detection/yamnet/YamnetKernels.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using tolly::YamnetKernels;
using tolly::YamnetPackedInt8;
using tolly::YamnetPackedWeights;

// Fixed seed, so each run draws the same inputs and a reported difference reproduces.
std::mt19937 random(20261214);

// Uniform floats in [low, high).
std::vector<float> floats(std::size_t n, float low, float high) {
  std::uniform_real_distribution<float> d(low, high);
  std::vector<float> v(n);
  for (float& x : v) x = d(random);
  return v;
}

template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  // Byte comparison, so results must match bit for bit: -0 differs from +0, and NaNs match only
  // with equal bits.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Counts every difference over all kernel sets; main exits 1 when it is non-zero.
int failures = 0;

// Prints the kernel set, the check and its shape for each mismatch; passing checks print nothing.
void expect(bool ok, const char* kernels, const char* what, int rows, int k, int outputs) {
  if (ok) return;
  ++failures;
  std::printf("DIFFERS: %s %s, rows %d, inputs %d, outputs %d\n", kernels, what, rows, k, outputs);
}

// Compares one kernel set's float and 8-bit products with the portable set's over 32, 256 and 1024
// inputs and 32, 96 and 521 outputs, each with and without ReLU; rows step by 1 up to 16 and by 5
// after, so 1 to 16, 21 and 26.
void checkProducts(const YamnetKernels& v, const YamnetKernels& plain) {
  for (const int k : {32, 256, 1024})
    for (const int outputs : {32, 96, 521})
      for (int rows = 1; rows <= 26; rows += rows < 16 ? 1 : 5) {
        const auto weights = floats(static_cast<std::size_t>(outputs) * k, -1, 1);
        const auto bias = floats(outputs, -1, 1), scales = floats(outputs, 0.001f, 0.01f);
        const auto packed = YamnetPackedWeights::pack(weights.data(), bias.data(), outputs, k);
        const auto a = floats(static_cast<std::size_t>(rows) * k, 0, 4);
        std::vector<float> want(static_cast<std::size_t>(rows) * packed.paddedOutputs), got(want.size());
        for (const bool relu : {false, true}) {
          plain.gemm(a.data(), rows, packed, relu, want.data());
          v.gemm(a.data(), rows, packed, relu, got.data());
          expect(same(want, got), v.name, "float product", rows, k, outputs);
        }

        std::vector<int8_t> w8(weights.size());
        // 8-bit weights are drawn from -127 to 127, leaving out -128.
        std::uniform_int_distribution<int> byte(-127, 127);
        for (auto& x : w8) x = static_cast<int8_t>(byte(random));
        const auto packed8 = YamnetPackedInt8::pack(w8.data(), scales.data(), bias.data(), outputs, k);
        std::vector<int16_t> wantCodes(a.size()), gotCodes(a.size());
        std::vector<float> wantScales(static_cast<std::size_t>(rows)), gotScales(wantScales.size());
        plain.quantizeRows(a.data(), rows, k, wantCodes.data(), wantScales.data());
        v.quantizeRows(a.data(), rows, k, gotCodes.data(), gotScales.data());
        expect(same(wantCodes, gotCodes) && same(wantScales, gotScales), v.name, "quantizeRows", rows, k, outputs);
        std::vector<float> want8(static_cast<std::size_t>(rows) * packed8.paddedOutputs), got8(want8.size());
        for (const bool relu : {false, true}) {
          plain.gemmInt8(wantCodes.data(), wantScales.data(), rows, packed8, relu, want8.data());
          // Both 8-bit products take the portable quantizeRows output, so a quantisation
          // difference is reported once and does not also show as a product difference.
          v.gemmInt8(wantCodes.data(), wantScales.data(), rows, packed8, relu, got8.data());
          expect(same(want8, got8), v.name, "8-bit product", rows, k, outputs);
        }
      }
}

void checkConvolutions(const YamnetKernels& v, const YamnetKernels& plain) {
  for (const int stride : {1, 2}) {
    const int h = 12, w = 8, channels = 64;
    const auto in = floats(static_cast<std::size_t>(h) * w * channels, 0, 2);
    const auto taps = floats(9 * channels, -1, 1), bias = floats(channels, -1, 1);
    // Output sides round up: 12 x 8 at stride 2 gives 6 x 4, with 3 x 3 taps per channel.
    const int oh = (h + stride - 1) / stride, ow = (w + stride - 1) / stride;
    std::vector<float> want(static_cast<std::size_t>(oh) * ow * channels), got(want.size());
    plain.depthwise(in.data(), h, w, channels, stride, taps.data(), bias.data(), want.data());
    v.depthwise(in.data(), h, w, channels, stride, taps.data(), bias.data(), got.data());
    expect(same(want, got), v.name, "depthwise", oh * ow, channels, channels);
  }
  // First convolution: a one-channel 96 x 64 image at stride 2 gives 48 x 32 positions of 32
  // channels each.
  const auto image = floats(96 * 64, -8, 8), taps = floats(9 * 32, -1, 1), bias = floats(32, -1, 1);
  std::vector<float> want(48 * 32 * 32), got(want.size());
  plain.firstConv(image.data(), 96, 64, 2, taps.data(), bias.data(), want.data());
  v.firstConv(image.data(), 96, 64, 2, taps.data(), bias.data(), got.data());
  expect(same(want, got), v.name, "first convolution", 48 * 32, 9, 32);
}

// Milliseconds for `repeat` products of the network's most common shape
// (24 rows x 512 inputs x 512 outputs), 8-bit and float.
std::pair<double, double> timeProducts(const YamnetKernels& v, int repeat) {
  const int rows = 24, k = 512, outputs = 512;
  const auto weights = floats(static_cast<std::size_t>(outputs) * k, -1, 1);
  const auto bias = floats(outputs, -1, 1), scales = floats(outputs, 0.001f, 0.01f);
  // Weight values do not change the work timed, so every 8-bit weight is 3.
  std::vector<int8_t> w8(weights.size(), 3);
  const auto packed = YamnetPackedWeights::pack(weights.data(), bias.data(), outputs, k);
  const auto packed8 = YamnetPackedInt8::pack(w8.data(), scales.data(), bias.data(), outputs, k);
  const auto a = floats(static_cast<std::size_t>(rows) * k, 0, 4);
  std::vector<int16_t> codes(a.size());
  std::vector<float> rowScales(rows), out(static_cast<std::size_t>(rows) * outputs);
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  // The 8-bit time includes quantising the rows, since gemmInt8 takes the quantised codes.
  for (int i = 0; i < repeat; ++i) {
    v.quantizeRows(a.data(), rows, k, codes.data(), rowScales.data());
    v.gemmInt8(codes.data(), rowScales.data(), rows, packed8, true, out.data());
  }
  const auto t1 = Clock::now();
  for (int i = 0; i < repeat; ++i) v.gemm(a.data(), rows, packed, true, out.data());
  const auto t2 = Clock::now();
  // Totals over all repeats; main divides by the repeat count.
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          std::chrono::duration<double, std::milli>(t2 - t1).count()};
}

}  // namespace

int main() {
  const YamnetKernels& plain = YamnetKernels::portable();
  // Sets this processor cannot run are reported and skipped, and the portable set is the
  // reference, so it is not compared with itself.
  for (const YamnetKernels* k : YamnetKernels::all()) {
    if (!k->runsHere()) {
      std::printf("%s kernels skipped: this processor lacks their instructions\n", k->name);
      continue;
    }
    if (k == &plain) continue;
    checkProducts(*k, plain);
    checkConvolutions(*k, plain);
    std::printf("%s kernels: %s\n", k->name, failures ? "DIFFER from the plain ones" : "identical to the plain ones");
  }
  // A ratio below 1 means faster than the portable set: 5 ms against a 10 ms base prints 0.50x.
  const auto base = timeProducts(plain, 20);
  for (const YamnetKernels* k : YamnetKernels::available()) {
    const auto t = timeProducts(*k, 20);
    std::printf("%-10s 24x512x512 products: 8-bit %.2f ms (%.2fx the plain one's time), float %.2f ms (%.2fx)\n",
                k->name, t.first / 20, t.first / base.first, t.second / 20, t.second / base.second);
  }
  return failures ? 1 : 0;
}
