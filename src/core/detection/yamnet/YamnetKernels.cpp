#include "core/detection/yamnet/YamnetKernels.h"

#include <algorithm>
#include <cstring>

// Built with -ffp-contract=fast (src/core/CMakeLists.txt) so that a*b+c
// becomes one fused multiply-add in the versions whose target has it.

// The vector helpers below are always inlined into one target's code, so the
// ABI of passing wide vectors between functions never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tolly {

namespace {

typedef float v16 __attribute__((vector_size(64)));
constexpr int lanes = 16;
constexpr int panel = YamnetPackedWeights::panelWidth;

[[gnu::always_inline]] inline v16 load(const float* p) {
  v16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(float* p, v16 v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline v16 relu(v16 v) {
  const v16 zero = {};
  return v > zero ? v : zero;
}

// Rows x 32 block of the product: accumulators stay in registers for the
// whole k loop, each panel row is loaded once and used by every row.
template <int Rows>
[[gnu::always_inline]] inline void gemmBlock(const float* a, int lda, const float* panelData, int k,
                                             const float* bias, bool doRelu, float* c, int ldc) {
  v16 acc0[Rows], acc1[Rows];
  const v16 b0 = load(bias), b1 = load(bias + lanes);
#pragma GCC unroll 16
  for (int r = 0; r < Rows; ++r) {
    acc0[r] = b0;
    acc1[r] = b1;
  }
  for (int kk = 0; kk < k; ++kk) {
    const v16 w0 = load(panelData + kk * panel);
    const v16 w1 = load(panelData + kk * panel + lanes);
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r) {
      const float x = a[r * lda + kk];
      acc0[r] += x * w0;
      acc1[r] += x * w1;
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < Rows; ++r) {
    store(c + r * ldc, doRelu ? relu(acc0[r]) : acc0[r]);
    store(c + r * ldc + lanes, doRelu ? relu(acc1[r]) : acc1[r]);
  }
}

template <int Rows>
[[gnu::always_inline]] inline void gemmTail(int rows, const float* a, int lda, const float* p, int k,
                                            const float* bias, bool doRelu, float* c, int ldc) {
  if constexpr (Rows > 0) {
    if (rows == Rows) return gemmBlock<Rows>(a, lda, p, k, bias, doRelu, c, ldc);
    gemmTail<Rows - 1>(rows, a, lda, p, k, bias, doRelu, c, ldc);
  }
}

template <int Rows>
[[gnu::always_inline]] inline void gemmImpl(const float* a, int rows, const YamnetPackedWeights& w,
                                            bool doRelu, float* c) {
  const int k = w.inputs, ldc = w.paddedOutputs;
  for (int n = 0; n < w.paddedOutputs; n += panel) {
    const float* p = w.panels.data() + static_cast<std::size_t>(n) * k;
    const float* bias = w.bias.data() + n;
    int m = 0;
    for (; m + Rows <= rows; m += Rows)
      gemmBlock<Rows>(a + m * k, k, p, k, bias, doRelu, c + m * ldc + n, ldc);
    if (m < rows) gemmTail<Rows - 1>(rows - m, a + m * k, k, p, k, bias, doRelu, c + m * ldc + n, ldc);
  }
}

// TensorFlow's SAME padding: output = ceil(input / stride), with any odd
// padding put after the input.
[[gnu::always_inline]] inline int padBefore(int size, int stride) {
  const int out = (size + stride - 1) / stride;
  return std::max((out - 1) * stride + 3 - size, 0) / 2;
}

[[gnu::always_inline]] inline void depthwiseImpl(const float* in, int height, int width, int channels,
                                                 int stride, const float* taps, const float* bias,
                                                 float* out) {
  const int oh = (height + stride - 1) / stride, ow = (width + stride - 1) / stride;
  const int top = padBefore(height, stride), left = padBefore(width, stride);
  for (int oy = 0; oy < oh; ++oy) {
    for (int ox = 0; ox < ow; ++ox) {
      float* o = out + (static_cast<std::size_t>(oy) * ow + ox) * channels;
      for (int cb = 0; cb < channels; cb += lanes) {
        v16 acc = load(bias + cb);
        for (int ky = 0; ky < 3; ++ky) {
          const int iy = oy * stride - top + ky;
          if (iy < 0 || iy >= height) continue;
          for (int kx = 0; kx < 3; ++kx) {
            const int ix = ox * stride - left + kx;
            if (ix < 0 || ix >= width) continue;
            acc += load(in + (static_cast<std::size_t>(iy) * width + ix) * channels + cb) *
                   load(taps + (ky * 3 + kx) * channels + cb);
          }
        }
        store(o + cb, relu(acc));
      }
    }
  }
}

[[gnu::always_inline]] inline void firstConvImpl(const float* in, int height, int width, int stride,
                                                 const float* taps, const float* bias, float* out) {
  const int oh = (height + stride - 1) / stride, ow = (width + stride - 1) / stride;
  const int top = padBefore(height, stride), left = padBefore(width, stride);
  for (int oy = 0; oy < oh; ++oy) {
    for (int ox = 0; ox < ow; ++ox) {
      v16 acc0 = load(bias), acc1 = load(bias + lanes);
      for (int ky = 0; ky < 3; ++ky) {
        const int iy = oy * stride - top + ky;
        if (iy < 0 || iy >= height) continue;
        for (int kx = 0; kx < 3; ++kx) {
          const int ix = ox * stride - left + kx;
          if (ix < 0 || ix >= width) continue;
          const float x = in[iy * width + ix];
          acc0 += x * load(taps + (ky * 3 + kx) * 32);
          acc1 += x * load(taps + (ky * 3 + kx) * 32 + lanes);
        }
      }
      float* o = out + (static_cast<std::size_t>(oy) * ow + ox) * 32;
      store(o, relu(acc0));
      store(o + lanes, relu(acc1));
    }
  }
}

// One version per instruction set. The row block is sized to the register
// file: 8 rows x 2 zmm accumulators with AVX-512 (32 registers), 3 rows x 4
// ymm with AVX2 (16 registers), 2 rows x 8 xmm on the SSE2 baseline.
#define TOLLY_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma")))
#define TOLLY_AVX2 __attribute__((target("avx2,fma")))

TOLLY_AVX512 void gemmAvx512(const float* a, int rows, const YamnetPackedWeights& w, bool r, float* c) {
  gemmImpl<8>(a, rows, w, r, c);
}
TOLLY_AVX2 void gemmAvx2(const float* a, int rows, const YamnetPackedWeights& w, bool r, float* c) {
  gemmImpl<3>(a, rows, w, r, c);
}
void gemmBase(const float* a, int rows, const YamnetPackedWeights& w, bool r, float* c) {
  gemmImpl<2>(a, rows, w, r, c);
}

TOLLY_AVX512 void depthwiseAvx512(const float* in, int h, int w, int ch, int s, const float* t,
                                  const float* b, float* out) {
  depthwiseImpl(in, h, w, ch, s, t, b, out);
}
TOLLY_AVX2 void depthwiseAvx2(const float* in, int h, int w, int ch, int s, const float* t,
                              const float* b, float* out) {
  depthwiseImpl(in, h, w, ch, s, t, b, out);
}
void depthwiseBase(const float* in, int h, int w, int ch, int s, const float* t, const float* b,
                   float* out) {
  depthwiseImpl(in, h, w, ch, s, t, b, out);
}

TOLLY_AVX512 void firstConvAvx512(const float* in, int h, int w, int s, const float* t, const float* b,
                                  float* out) {
  firstConvImpl(in, h, w, s, t, b, out);
}
TOLLY_AVX2 void firstConvAvx2(const float* in, int h, int w, int s, const float* t, const float* b,
                              float* out) {
  firstConvImpl(in, h, w, s, t, b, out);
}
void firstConvBase(const float* in, int h, int w, int s, const float* t, const float* b, float* out) {
  firstConvImpl(in, h, w, s, t, b, out);
}

#undef TOLLY_AVX512
#undef TOLLY_AVX2

const YamnetKernels avx512Kernels{gemmAvx512, depthwiseAvx512, firstConvAvx512, "avx512"};
const YamnetKernels avx2Kernels{gemmAvx2, depthwiseAvx2, firstConvAvx2, "avx2"};
const YamnetKernels baseKernels{gemmBase, depthwiseBase, firstConvBase, "sse2"};

}  // namespace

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

const YamnetKernels& YamnetKernels::best() {
  static const YamnetKernels& chosen = [&]() -> const YamnetKernels& {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("fma"))
      return avx512Kernels;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2Kernels;
    return baseKernels;
  }();
  return chosen;
}

const YamnetKernels& YamnetKernels::portable() { return baseKernels; }

}  // namespace tolly
