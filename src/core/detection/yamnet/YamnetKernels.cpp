/*
 * Implements the network's float kernels once, in GCC vector types, and instantiates them per
 * instruction set with target attributes; it then bundles them with the integer kernels into named
 * YamnetKernels tables. gemmImpl walks the 32-column panels made by YamnetPackedWeights::pack and
 * covers the rows with gemmBlock, handing leftover rows to gemmTail. depthwiseImpl and
 * firstConvImpl compute 3x3 SAME convolutions from padBefore's offsets. all() lists every built
 * table widest first, runsHere() tests the processor, and available(), best() and named() filter
 * that list once, in function-local statics.
 */
#include "core/detection/yamnet/YamnetKernels.h"

#include <algorithm>
#include <cstring>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "core/detection/yamnet/YamnetInt8Kernels.h"

// Built with -ffp-contract=fast (src/core/CMakeLists.txt) so that a*b+c
// becomes one fused multiply-add in the versions whose target has it.

// The vector helpers below are always inlined into one target's code, so the
// ABI of passing wide vectors between functions never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tolly {

namespace {

// GCC vector extension types of 4, 8 and 16 floats; arithmetic and comparisons on them act lane by
// lane.
typedef float v4 __attribute__((vector_size(16)));
typedef float v8 __attribute__((vector_size(32)));
typedef float v16 __attribute__((vector_size(64)));
// Each gemmBlock covers one panel, so it always writes exactly 32 output columns.
constexpr int panel = YamnetPackedWeights::panelWidth;

template <typename V>
constexpr int lanesOf = sizeof(V) / sizeof(float);

template <typename V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  // memcpy makes no alignment assumption about p, so a vector may start at any float offset.
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
[[gnu::always_inline]] inline void store(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}
template <typename V>
[[gnu::always_inline]] inline V relu(V v) {
  const V zero = {};
  // The comparison yields a lane mask and the ternary selects per lane; a NaN lane compares false
  // and becomes 0.
  return v > zero ? v : zero;
}

// Rows x 32 block of the product: the accumulators stay in registers for the
// whole k loop, and each panel row is loaded once and used by every row.
template <typename V, int Rows>
[[gnu::always_inline]] inline void gemmBlock(const float* a, int lda, const float* panelData, int k,
                                             const float* bias, bool doRelu, float* c, int ldc) {
  // Vectors needed to span one 32-float panel row: 2 for v16, 4 for v8, 8 for v4.
  constexpr int lanes = lanesOf<V>, parts = panel / lanes;
  V acc[Rows][parts];
#pragma GCC unroll 16
  for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (int j = 0; j < parts; ++j) acc[r][j] = load<V>(bias + j * lanes);
  for (int kk = 0; kk < k; ++kk) {
    V w[parts];
#pragma GCC unroll 16
    // Panel row kk holds the 32 weights of input kk for this panel's columns, contiguous.
    for (int j = 0; j < parts; ++j) w[j] = load<V>(panelData + kk * panel + j * lanes);
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r) {
      // The scalar is broadcast across lanes when multiplied by each vector w[j].
      const float x = a[r * lda + kk];
#pragma GCC unroll 16
      for (int j = 0; j < parts; ++j) acc[r][j] += x * w[j];
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 16
    for (int j = 0; j < parts; ++j)
      store<V>(c + r * ldc + j * lanes, doRelu ? relu<V>(acc[r][j]) : acc[r][j]);
}

// Picks a block of exactly `rows` rows by recursing from Rows down to 1. Example: gemmImpl<v8, 3>
// with 7 rows runs two 3-row blocks, then gemmTail<v8, 2>(1) falls through to gemmBlock<v8, 1>.
// With Rows == 0 it does nothing.
template <typename V, int Rows>
[[gnu::always_inline]] inline void gemmTail(int rows, const float* a, int lda, const float* p, int k,
                                            const float* bias, bool doRelu, float* c, int ldc) {
  if constexpr (Rows > 0) {
    if (rows == Rows) return gemmBlock<V, Rows>(a, lda, p, k, bias, doRelu, c, ldc);
    gemmTail<V, Rows - 1>(rows, a, lda, p, k, bias, doRelu, c, ldc);
  }
}

template <typename V, int Rows>
[[gnu::always_inline]] inline void gemmImpl(const float* a, int rows, const YamnetPackedWeights& w,
                                            bool doRelu, float* c) {
  const int k = w.inputs, ldc = w.paddedOutputs;
  // Padded columns have zero weights and zero bias, so they come out as 0 whether or not ReLU is
  // applied.
  for (int n = 0; n < w.paddedOutputs; n += panel) {
    // Panel n / 32 holds 32 * k floats, so it starts at n * k.
    const float* p = w.panels.data() + static_cast<std::size_t>(n) * k;
    const float* bias = w.bias.data() + n;
    int m = 0;
    for (; m + Rows <= rows; m += Rows)
      gemmBlock<V, Rows>(a + m * k, k, p, k, bias, doRelu, c + m * ldc + n, ldc);
    // With Rows == 1 the loop above already covers every row, so this never runs.
    if (m < rows) gemmTail<V, Rows - 1>(rows - m, a + m * k, k, p, k, bias, doRelu, c + m * ldc + n, ldc);
  }
}

// TensorFlow's SAME padding: output = ceil(input / stride), with any odd
// padding put after the input.
[[gnu::always_inline]] inline int padBefore(int size, int stride) {
  // Total padding is (out - 1) * stride + 3 - size, clamped at 0, and the smaller half goes first.
  // Example: size 96 with stride 2 gives out 48 and total 1, so 0 before and 1 after; with stride
  // 1 it gives total 2, so 1 before.
  const int out = (size + stride - 1) / stride;
  return std::max((out - 1) * stride + 3 - size, 0) / 2;
}

template <typename V>
[[gnu::always_inline]] inline void depthwiseImpl(const float* in, int height, int width, int channels,
                                                 int stride, const float* taps, const float* bias,
                                                 float* out) {
  // Two vectors of channels at a time over the whole image, their 18 tap
  // vectors loaded once; the pixels whose 3x3 neighbourhood lies inside the
  // image, nearly all of them, take a loop without bounds checks. Taps are
  // added in the same order everywhere.
  constexpr int lanes = lanesOf<V>, parts = 2, chunk = parts * lanes;
  const int oh = (height + stride - 1) / stride, ow = (width + stride - 1) / stride;
  const int top = padBefore(height, stride), left = padBefore(width, stride);
  const std::size_t rowStride = static_cast<std::size_t>(width) * channels;
  // Each pass handles 2 * lanes channels (32 for v16, 16 for v8, 8 for v4), so channels must be a
  // multiple of that.
  for (int cb = 0; cb < channels; cb += chunk) {
    V t[9][parts];
#pragma GCC unroll 9
    // Tap i = ky * 3 + kx sits at taps[i * channels + channel].
    for (int i = 0; i < 9; ++i)
#pragma GCC unroll 2
      for (int j = 0; j < parts; ++j) t[i][j] = load<V>(taps + i * channels + cb + j * lanes);
    V b[parts];
#pragma GCC unroll 2
    for (int j = 0; j < parts; ++j) b[j] = load<V>(bias + cb + j * lanes);
    for (int oy = 0; oy < oh; ++oy) {
      const int iy0 = oy * stride - top;
      // Clips the tap rows to those inside the image. Example: iy0 = -1 gives kyLo 1, kyHi 3, so
      // the row above the image is skipped.
      const int kyLo = std::max(0, -iy0), kyHi = std::min(3, height - iy0);
      for (int ox = 0; ox < ow; ++ox) {
        const int ix0 = ox * stride - left;
        const int kxLo = std::max(0, -ix0), kxHi = std::min(3, width - ix0);
        V acc[parts];
#pragma GCC unroll 2
        for (int j = 0; j < parts; ++j) acc[j] = b[j];
        if (kyLo == 0 && kyHi == 3 && kxLo == 0 && kxHi == 3) {
          const float* corner = in + static_cast<std::size_t>(iy0) * rowStride +
                                static_cast<std::size_t>(ix0) * channels + cb;
#pragma GCC unroll 3
          for (int ky = 0; ky < 3; ++ky)
#pragma GCC unroll 3
            for (int kx = 0; kx < 3; ++kx)
#pragma GCC unroll 2
              for (int j = 0; j < parts; ++j)
                acc[j] += load<V>(corner + ky * rowStride + kx * channels + j * lanes) * t[ky * 3 + kx][j];
        } else {
          // Skipping out-of-image taps gives the same sums as zero padding.
          for (int ky = kyLo; ky < kyHi; ++ky)
            for (int kx = kxLo; kx < kxHi; ++kx) {
              const float* at = in + static_cast<std::size_t>(iy0 + ky) * rowStride +
                                static_cast<std::size_t>(ix0 + kx) * channels + cb;
#pragma GCC unroll 2
              for (int j = 0; j < parts; ++j) acc[j] += load<V>(at + j * lanes) * t[ky * 3 + kx][j];
            }
        }
        // Output is oh x ow x channels, and ReLU is always applied.
        float* o = out + (static_cast<std::size_t>(oy) * ow + ox) * channels + cb;
#pragma GCC unroll 2
        for (int j = 0; j < parts; ++j) store<V>(o + j * lanes, relu<V>(acc[j]));
      }
    }
  }
}

template <typename V>
[[gnu::always_inline]] inline void firstConvImpl(const float* in, int height, int width, int stride,
                                                 const float* taps, const float* bias, float* out) {
  // One input channel and 32 outputs: each input pixel scales the 32-tap vector of its kernel
  // position.
  constexpr int lanes = lanesOf<V>, parts = 32 / lanes;
  const int oh = (height + stride - 1) / stride, ow = (width + stride - 1) / stride;
  const int top = padBefore(height, stride), left = padBefore(width, stride);
  for (int oy = 0; oy < oh; ++oy) {
    for (int ox = 0; ox < ow; ++ox) {
      V acc[parts];
#pragma GCC unroll 8
      for (int j = 0; j < parts; ++j) acc[j] = load<V>(bias + j * lanes);
      for (int ky = 0; ky < 3; ++ky) {
        const int iy = oy * stride - top + ky;
        // Taps outside the image are skipped, which acts as zero padding.
        if (iy < 0 || iy >= height) continue;
        for (int kx = 0; kx < 3; ++kx) {
          const int ix = ox * stride - left + kx;
          if (ix < 0 || ix >= width) continue;
          // The input has one channel, so a pixel sits at iy * width + ix.
          const float x = in[iy * width + ix];
#pragma GCC unroll 8
          for (int j = 0; j < parts; ++j) acc[j] += x * load<V>(taps + (ky * 3 + kx) * 32 + j * lanes);
        }
      }
      float* o = out + (static_cast<std::size_t>(oy) * ow + ox) * 32;
#pragma GCC unroll 8
      for (int j = 0; j < parts; ++j) store<V>(o + j * lanes, relu<V>(acc[j]));
    }
  }
}

// Out-of-line wrappers give the templates addresses for the tables, with one four-float
// accumulator row per block.
void gemmBase(const float* a, int rows, const YamnetPackedWeights& w, bool r, float* c) {
  gemmImpl<v4, 1>(a, rows, w, r, c);
}
void depthwiseBase(const float* in, int h, int w, int ch, int s, const float* t, const float* b,
                   float* out) {
  depthwiseImpl<v4>(in, h, w, ch, s, t, b, out);
}
void firstConvBase(const float* in, int h, int w, int s, const float* t, const float* b, float* out) {
  firstConvImpl<v4>(in, h, w, s, t, b, out);
}

// The plain version: generic vectors of four floats (SSE2 on x86-64, NEON on
// ARM64) and plain loops for the integer product.
const YamnetKernels portableKernels{gemmBase,           depthwiseBase,
                                    firstConvBase,      yamnet_int8::quantizeRows,
                                    yamnet_int8::gemmPortable, "portable"};

#if defined(__x86_64__)

// One version per instruction set, each with its natural vector width and a
// row block sized to its register file: 8 rows x 2 zmm accumulators with
// AVX-512 (32 registers), 3 rows x 4 ymm with AVX2 (16 registers), 1 row x 8
// xmm on the SSE2 baseline.
#define TOLLY_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma")))
#define TOLLY_AVX2 __attribute__((target("avx2,fma")))

// The always_inline helpers compile into this function under its target attribute, so its code
// uses AVX-512 instructions; runsHere() is the guard before any call.
TOLLY_AVX512 void gemmAvx512(const float* a, int rows, const YamnetPackedWeights& w, bool r, float* c) {
  gemmImpl<v16, 8>(a, rows, w, r, c);
}
TOLLY_AVX2 void gemmAvx2(const float* a, int rows, const YamnetPackedWeights& w, bool r, float* c) {
  gemmImpl<v8, 3>(a, rows, w, r, c);
}

TOLLY_AVX512 void depthwiseAvx512(const float* in, int h, int w, int ch, int s, const float* t,
                                  const float* b, float* out) {
  depthwiseImpl<v16>(in, h, w, ch, s, t, b, out);
}
TOLLY_AVX2 void depthwiseAvx2(const float* in, int h, int w, int ch, int s, const float* t,
                              const float* b, float* out) {
  depthwiseImpl<v8>(in, h, w, ch, s, t, b, out);
}

TOLLY_AVX512 void firstConvAvx512(const float* in, int h, int w, int s, const float* t, const float* b,
                                  float* out) {
  firstConvImpl<v16>(in, h, w, s, t, b, out);
}
TOLLY_AVX2 void firstConvAvx2(const float* in, int h, int w, int s, const float* t, const float* b,
                              float* out) {
  firstConvImpl<v8>(in, h, w, s, t, b, out);
}

#undef TOLLY_AVX512
#undef TOLLY_AVX2

// VNNI changes only the 8-bit product; its float kernels are AVX-512's.
const YamnetKernels vnniKernels{gemmAvx512,      depthwiseAvx512,          firstConvAvx512,
                                yamnet_int8::quantizeRowsAvx512, yamnet_int8::gemmAvx512Vnni, "avx512vnni"};
// Field order: float product, depthwise, first convolution, quantizer, integer product, name.
const YamnetKernels avx512Kernels{gemmAvx512,      depthwiseAvx512,          firstConvAvx512,
                                  yamnet_int8::quantizeRowsAvx512, yamnet_int8::gemmAvx512, "avx512"};
const YamnetKernels avx2Kernels{gemmAvx2,      depthwiseAvx2,          firstConvAvx2,
                                yamnet_int8::quantizeRowsAvx2, yamnet_int8::gemmAvx2, "avx2"};
// SSE2 is the x86-64 baseline, so it reuses the plain float kernels and differs only in its
// integer product.
const YamnetKernels sse2Kernels{gemmBase,      depthwiseBase,          firstConvBase,
                                yamnet_int8::quantizeRows, yamnet_int8::gemmSse2, "sse2"};

// Requires the AVX-512 subsets named in the target attribute, and FMA.
bool hasAvx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("fma");
}
bool hasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

#endif  // __x86_64__

#if defined(__aarch64__)
namespace {
// NEON, which every ARM64 processor has. The plain version's float kernels
// are NEON already (vectors of four floats); the product here keeps three
// rows' accumulators in the 32 registers instead of one, each row summed in
// the same order, so its results are the plain version's bit for bit.
void gemmNeonFloat(const float* a, int rows, const YamnetPackedWeights& w, bool r, float* c) {
  gemmImpl<v4, 3>(a, rows, w, r, c);
}
const YamnetKernels neonKernels{gemmNeonFloat,      depthwiseBase, firstConvBase, yamnet_int8::quantizeRows,
                                yamnet_int8::gemmNeon, "neon"};
const YamnetKernels neonDotKernels{gemmNeonFloat,         depthwiseBase, firstConvBase, yamnet_int8::quantizeRows,
                                   yamnet_int8::gemmNeonDot, "neon-dotprod"};
// Reads the kernel-reported hardware capability bits for the dot-product instructions.
bool hasDotProduct() { return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0; }
}  // namespace
#endif  // __aarch64__

}  // namespace

// Element (k, n) lands in panel n / 32 at offset k * 32 + n % 32. Example: 40 outputs and 64
// inputs give paddedOutputs 64; output 35 goes to panel 1, starting at 2048, with its k-th weight
// at 2048 + k * 32 + 3. The 24 padded columns stay zero.
YamnetPackedWeights YamnetPackedWeights::pack(const float* weights, const float* bias, int outputs,
                                              int inputs) {
  YamnetPackedWeights p;
  p.inputs = inputs;
  p.outputs = outputs;
  p.paddedOutputs = (outputs + panelWidth - 1) / panelWidth * panelWidth;
  p.panels.assign(static_cast<std::size_t>(p.paddedOutputs) * inputs, 0.0f);
  p.bias.assign(p.paddedOutputs, 0.0f);
  for (int n = 0; n < outputs; ++n) {
    p.bias[n] = bias[n];
    float* column = p.panels.data() + static_cast<std::size_t>(n / panelWidth) * panelWidth * inputs +
                    n % panelWidth;
    for (int k = 0; k < inputs; ++k) column[static_cast<std::size_t>(k) * panelWidth] =
        weights[static_cast<std::size_t>(n) * inputs + k];
  }
  return p;
}

// Within a panel, input k of column n sits at (k / 2) * 64 + (n % 32) * 2 + k % 2. Example: n =
// 35, k = 5 gives panel 1 and offset 128 + 6 + 1 = 135.
YamnetPackedInt8 YamnetPackedInt8::pack(const int8_t* weights, const float* scales, const float* bias,
                                        int outputs, int inputs) {
  YamnetPackedInt8 p;
  p.inputs = inputs;
  p.outputs = outputs;
  p.paddedOutputs = (outputs + panelWidth - 1) / panelWidth * panelWidth;
  p.panels.assign(static_cast<std::size_t>(p.paddedOutputs) * inputs, 0);
  p.scales.assign(p.paddedOutputs, 0.0f);
  p.bias.assign(p.paddedOutputs, 0.0f);
  for (int n = 0; n < outputs; ++n) {
    p.scales[n] = scales[n];
    p.bias[n] = bias[n];
    int8_t* column = p.panels.data() + static_cast<std::size_t>(n / panelWidth) * panelWidth * inputs +
                     (n % panelWidth) * groupSize;
    for (int k = 0; k < inputs; ++k)
      column[static_cast<std::size_t>(k / groupSize) * panelWidth * groupSize + k % groupSize] =
          weights[static_cast<std::size_t>(n) * inputs + k];
  }
  return p;
}

const std::vector<const YamnetKernels*>& YamnetKernels::all() {
#if defined(__x86_64__)
  // Widest first; available() keeps this order, so best() gets the widest that runs.
  static const std::vector<const YamnetKernels*> sets{&vnniKernels, &avx512Kernels, &avx2Kernels,
                                                      &sse2Kernels, &portableKernels};
#elif defined(__aarch64__)
  static const std::vector<const YamnetKernels*> sets{&neonDotKernels, &neonKernels, &portableKernels};
#else
  static const std::vector<const YamnetKernels*> sets{&portableKernels};
#endif
  return sets;
}

bool YamnetKernels::runsHere() const {
#if defined(__x86_64__)
  // Calls __builtin_cpu_init once, through a function-local static, so __builtin_cpu_supports has
  // its data even when called before static constructors have run.
  static const bool init = (__builtin_cpu_init(), true);
  (void)init;
  // Tables are recognised by address; VNNI needs the full AVX-512 set as well as VNNI itself.
  if (this == &vnniKernels) return hasAvx512() && __builtin_cpu_supports("avx512vnni");
  if (this == &avx512Kernels) return hasAvx512();
  if (this == &avx2Kernels) return hasAvx2();
#endif
#if defined(__aarch64__)
  if (this == &neonDotKernels) return hasDotProduct();
#endif
  return true;  // SSE2 is part of x86-64; the plain version runs anywhere.
}

// Only runnable tables are searched, so an unknown name or one this processor lacks falls back to
// best().
const YamnetKernels& YamnetKernels::named(std::string_view wanted) {
  for (const YamnetKernels* k : available())
    if (wanted == k->name) return *k;
  return best();
}

const std::vector<const YamnetKernels*>& YamnetKernels::available() {
  // Filtered once, on first call; the initialisation of a function-local static is thread-safe.
  static const std::vector<const YamnetKernels*> sets = [] {
    std::vector<const YamnetKernels*> v;
    for (const YamnetKernels* k : all())
      if (k->runsHere()) v.push_back(k);
    return v;
  }();
  return sets;
}

// Never empty: the plain table makes runsHere() return true, so it is always the last entry.
const YamnetKernels& YamnetKernels::best() { return *available().front(); }

const YamnetKernels& YamnetKernels::portable() { return portableKernels; }

}  // namespace tolly
