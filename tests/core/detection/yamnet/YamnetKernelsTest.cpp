/*
 * Tests the YamnetKernels versions: row quantisation to 12-bit codes, the packed int8 matrix
 * product, and how versions are offered and chosen by name. Tests go through runnable(), so
 * versions whose instructions this processor lacks are printed as skipped rather than run. The
 * product test quantises activations with the portable version and checks that every runnable
 * version yields the same codes and scales. It then compares each gemmInt8 output with an int64
 * sum built from the unpacked weights, and with the first runnable version's output bit for bit.
 */
#include "core/detection/yamnet/YamnetKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tolly {
namespace {

// The kernel versions this processor can run; the others are reported, so a
// run on an older processor says what it did not check.
std::vector<const YamnetKernels*> runnable() {
  std::vector<const YamnetKernels*> out;
  for (const YamnetKernels* k : YamnetKernels::all()) {
    if (k->runsHere()) {
      out.push_back(k);
    } else {
      std::printf("[ SKIPPED  ] %s kernels: this processor lacks their instructions\n", k->name);
    }
  }
  return out;
}

// One matrix product shape: rows of activations, output columns, input length, and whether
// negative results are clamped to zero.
struct Product {
  int rows, outputs, inputs;
  bool relu;
};

// Shapes that reach every row-block tail (1 to 9 rows), a partial last panel
// (521 outputs) and the network's own layers.
const Product kProducts[] = {
    {1, 521, 1024, false}, {2, 64, 32, true},   {3, 128, 64, true},   {5, 40, 48, true},
    {7, 96, 128, true},    {8, 256, 128, true}, {9, 33, 256, false},  {17, 64, 512, true},
    {48, 1024, 1024, true}, {1536, 64, 32, true},
};

struct Fixture {
  std::vector<float> a;  // rows x inputs, >= 0, some rows all zero.
  std::vector<int8_t> w;
  std::vector<float> scales, bias;
  // Built by makeFixture from w, scales and bias; its paddedOutputs is the row stride of every
  // gemmInt8 output buffer.
  YamnetPackedInt8 packed;
};

Fixture makeFixture(const Product& p, std::mt19937& random) {
  Fixture f;
  std::uniform_real_distribution<float> value(0.0f, 6.0f);
  std::uniform_int_distribution<int> weight(-128, 127);
  std::uniform_real_distribution<float> scale(0.001f, 0.05f), bias(-1.0f, 1.0f);
  f.a.resize(static_cast<std::size_t>(p.rows) * p.inputs);
  // Every third element is zero, so rows mix zeros with values drawn from [0, 6).
  for (std::size_t i = 0; i < f.a.size(); ++i) f.a[i] = i % 3 == 0 ? 0.0f : value(random);
  // Only when there are more than two rows, so the one- and two-row shapes keep every row
  // non-zero.
  if (p.rows > 2) std::fill_n(f.a.begin() + p.inputs, p.inputs, 0.0f);  // Row 1: all zero.
  f.w.resize(static_cast<std::size_t>(p.outputs) * p.inputs);
  for (int8_t& v : f.w) v = static_cast<int8_t>(weight(random));
  // Extremes on one output: the largest codes times the most negative weight.
  std::fill_n(f.w.begin(), p.inputs, int8_t{-128});
  for (int n = 0; n < p.outputs; ++n) {
    f.scales.push_back(scale(random));
    f.bias.push_back(bias(random));
  }
  f.packed = YamnetPackedInt8::pack(f.w.data(), f.scales.data(), f.bias.data(), p.outputs, p.inputs);
  return f;
}

TEST(YamnetKernelsTest, QuantisedRowsRoundToTwelveBitCodes) {
  const int k = 64;
  std::vector<float> a(3 * k);
  for (int i = 0; i < k; ++i) {
    a[i] = static_cast<float>(i) * 0.37f;  // Row 0: a ramp, max at the end.
    a[k + i] = 0.0f;                       // Row 1: silence.
    a[2 * k + i] = i == 5 ? 1e-30f : 0.0f;  // Row 2: one tiny value.
  }
  for (const YamnetKernels* kernels : runnable()) {
    SCOPED_TRACE(kernels->name);
    std::vector<int16_t> q(a.size(), -1);
    float scales[3];
    kernels->quantizeRows(a.data(), 3, k, q.data(), scales);
    // The scale maps the row maximum, 63 * 0.37 = 23.31, onto code 4095, giving 23.31 / 4095,
    // about 0.00569.
    EXPECT_FLOAT_EQ(scales[0], 63 * 0.37f / 4095);
    EXPECT_EQ(q[k - 1], 4095);
    for (int i = 0; i < k; ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(q[i], 0);
      // Every code must reconstruct its value to within half a quantisation step, with a tenth of
      // a percent of slack for float rounding.
      EXPECT_LE(std::abs(q[i] * scales[0] - a[i]), scales[0] / 2 * 1.001f);
      EXPECT_EQ(q[k + i], 0);
    }
    // A silent row gets scale 0. A row whose only non-zero value is 1e-30 still maps that value to
    // 4095 with a positive scale.
    EXPECT_EQ(scales[1], 0.0f);
    EXPECT_EQ(q[2 * k + 5], 4095);
    EXPECT_EQ(q[2 * k + 6], 0);
    EXPECT_GT(scales[2], 0.0f);
  }
}

// Every version against sums computed here from the unpacked weights, and
// against the plain version bit for bit: the network must not depend on
// which processor it runs on.
TEST(YamnetKernelsTest, EveryVersionComputesTheExactProduct) {
  std::mt19937 random(2026);
  for (const Product& p : kProducts) {
    SCOPED_TRACE(std::to_string(p.rows) + " x " + std::to_string(p.inputs) + " x " + std::to_string(p.outputs));
    const Fixture f = makeFixture(p, random);
    std::vector<int16_t> q(f.a.size());
    std::vector<float> rowScales(p.rows);
    YamnetKernels::portable().quantizeRows(f.a.data(), p.rows, p.inputs, q.data(), rowScales.data());
    for (const YamnetKernels* kernels : runnable()) {
      std::vector<int16_t> codes(q.size());
      std::vector<float> scales(p.rows);
      kernels->quantizeRows(f.a.data(), p.rows, p.inputs, codes.data(), scales.data());
      ASSERT_EQ(codes, q) << kernels->name;
      ASSERT_EQ(scales, rowScales) << kernels->name;
    }

    // Expected rows use the packed stride paddedOutputs; only columns below p.outputs are compared
    // against the kernels.
    std::vector<float> want(static_cast<std::size_t>(p.rows) * f.packed.paddedOutputs, 0.0f);
    for (int m = 0; m < p.rows; ++m)
      for (int n = 0; n < p.outputs; ++n) {
        int64_t sum = 0;
        for (int k = 0; k < p.inputs; ++k)
          sum += int64_t{q[static_cast<std::size_t>(m) * p.inputs + k]} *
                 f.w[static_cast<std::size_t>(n) * p.inputs + k];
        // Computed in double from the exact int64 sum; each kernel may differ from it by 1e-5
        // relative error.
        const double v = static_cast<double>(sum) * rowScales[m] * f.scales[n] + f.bias[n];
        want[static_cast<std::size_t>(m) * f.packed.paddedOutputs + n] =
            static_cast<float>(p.relu ? std::max(v, 0.0) : v);
      }

    std::vector<float> plain;
    const char* plainName = "";
    for (const YamnetKernels* kernels : runnable()) {
      SCOPED_TRACE(kernels->name);
      // Prefilled with NaN, so a checked cell the kernel leaves unwritten fails the comparison.
      std::vector<float> got(want.size(), std::nanf(""));
      kernels->gemmInt8(q.data(), rowScales.data(), p.rows, f.packed, p.relu, got.data());
      for (int m = 0; m < p.rows; ++m)
        for (int n = 0; n < p.outputs; ++n) {
          const std::size_t i = static_cast<std::size_t>(m) * f.packed.paddedOutputs + n;
          ASSERT_NEAR(got[i], want[i], 1e-5f * (1.0f + std::abs(want[i]))) << "row " << m << " column " << n;
        }
      // The first runnable version's output becomes the baseline. Every later version must match
      // it byte for byte over the whole buffer, padding columns included.
      if (plain.empty()) {
        plain = got;
        plainName = kernels->name;
      } else {
        EXPECT_EQ(0, std::memcmp(plain.data(), got.data(), got.size() * sizeof(float)))
            << "differs from " << plainName;
      }
    }
  }
}

TEST(YamnetKernelsTest, OnlyVersionsThisProcessorRunsAreOffered) {
  const auto& available = YamnetKernels::available();
  ASSERT_FALSE(available.empty());
  // available() lists best() first and portable() last, and holds exactly the versions whose
  // runsHere() is true.
  EXPECT_EQ(&YamnetKernels::best(), available.front());
  EXPECT_EQ(available.back(), &YamnetKernels::portable());
  for (const YamnetKernels* k : YamnetKernels::all())
    EXPECT_EQ(k->runsHere(), std::find(available.begin(), available.end(), k) != available.end()) << k->name;
}

TEST(YamnetKernelsTest, ANamedVersionRunsOnlyWhereTheProcessorHasIt) {
  // named() returns the version of that name only when it runs here. Otherwise, and for an empty
  // or unknown name, it falls back to best().
  for (const YamnetKernels* k : YamnetKernels::all())
    EXPECT_EQ(&YamnetKernels::named(k->name), k->runsHere() ? k : &YamnetKernels::best()) << k->name;
  EXPECT_EQ(&YamnetKernels::named(""), &YamnetKernels::best());
  EXPECT_EQ(&YamnetKernels::named("avx1024"), &YamnetKernels::best());
}

}  // namespace
}  // namespace tolly
