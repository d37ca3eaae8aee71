#include "core/detection/yamnet/YamnetInt8Kernels.h"

#include <algorithm>
#include <cstring>

#include "core/detection/yamnet/YamnetKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

// Built with -ffp-contract=off (src/core/CMakeLists.txt): the requantisation
// is a multiply then an add in every version, never a fused multiply-add in
// some, so all versions round alike and give identical results.

// The vector helpers below are always inlined into one target's code, so the
// ABI of passing wide vectors between functions never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tolly::yamnet_int8 {

namespace {

constexpr int panel = YamnetPackedInt8::panelWidth;
constexpr int group = YamnetPackedInt8::groupSize;
constexpr int panelGroupBytes = panel * group;  // One pair of inputs of a whole panel.

typedef int v4si __attribute__((vector_size(16)));
typedef int v8si __attribute__((vector_size(32)));
typedef int v16si __attribute__((vector_size(64)));
typedef float v4sf __attribute__((vector_size(16)));
typedef float v8sf __attribute__((vector_size(32)));
typedef float v16sf __attribute__((vector_size(64)));
typedef int16_t v4hi __attribute__((vector_size(8)));
typedef int16_t v8hi __attribute__((vector_size(16)));
typedef int16_t v16hi __attribute__((vector_size(32)));

template <typename V>
[[gnu::always_inline]] inline V load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The requantisation of one output: (acc * (rowScale * scale)) + bias.
inline float requantize(int32_t acc, float rowScale, float scale, float bias, bool relu) {
  const float v = static_cast<float>(acc) * (rowScale * scale) + bias;
  return relu && !(v > 0.0f) ? 0.0f : v;
}

// The same on a vector of sums.
template <typename VF, typename VI, typename Sums>
[[gnu::always_inline]] inline void requantizeStore(Sums sums, float rowScale, const float* scales,
                                                   const float* bias, bool relu, float* c) {
  VF v = __builtin_convertvector(reinterpret_cast<VI>(sums), VF) * (rowScale * load<VF>(scales)) +
         load<VF>(bias);
  if (relu) {
    const VF zero = {};
    v = v > zero ? v : zero;
  }
  std::memcpy(c, &v, sizeof v);
}

// One row's codes: the row maximum sets the scale, each value becomes
// round(x / scale). Inputs are >= 0, so adding one half and truncating
// rounds to nearest; the same float operations in every width give the same
// codes.
template <typename VF, typename VI, typename VH>
[[gnu::always_inline]] inline void quantizeRowsImpl(const float* a, int rows, int k, int16_t* q,
                                                    float* scales) {
  constexpr int lanes = sizeof(VF) / sizeof(float);
  const VF zero = {};
  for (int m = 0; m < rows; ++m) {
    const float* row = a + static_cast<std::size_t>(m) * k;
    int16_t* out = q + static_cast<std::size_t>(m) * k;
    VF top = zero;
    for (int i = 0; i < k; i += lanes) {
      const VF v = load<VF>(row + i);
      top = v > top ? v : top;
    }
    float t = 0.0f;
    for (int j = 0; j < lanes; ++j) t = std::max(t, top[j]);
    if (!(t > 0.0f)) {
      std::fill(out, out + k, int16_t{0});
      scales[m] = 0.0f;
      continue;
    }
    const float inverse = kMaxCode / t;
    const VF half = zero + 0.5f, most = zero + kMaxCode;
    for (int i = 0; i < k; i += lanes) {
      VF v = load<VF>(row + i);
      v = v > zero ? v : zero;
      v = v * inverse + half;
      v = v < most ? v : most;
      const VH codes = __builtin_convertvector(__builtin_convertvector(v, VI), VH);
      std::memcpy(out + i, &codes, sizeof codes);
    }
    scales[m] = t / kMaxCode;
  }
}

// Drives a row-blocked kernel over the panels: Block<R>::run computes R rows
// x 32 outputs.
template <int Rows, template <int> class Block>
struct Driver {
  template <int R>
  static void tail(int rows, const int16_t* q, int k, const int8_t* p, const float* rs, const float* cs,
                   const float* b, bool relu, float* c, int ldc) {
    if constexpr (R > 0) {
      if (rows == R) return Block<R>::run(q, k, p, k, rs, cs, b, relu, c, ldc);
      tail<R - 1>(rows, q, k, p, rs, cs, b, relu, c, ldc);
    }
  }
  static void run(const int16_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w, bool relu,
                  float* c) {
    const int k = w.inputs, ldc = w.paddedOutputs;
    for (int n = 0; n < w.paddedOutputs; n += panel) {
      const int8_t* p = w.panels.data() + static_cast<std::size_t>(n) * k;
      const float* cs = w.scales.data() + n;
      const float* b = w.bias.data() + n;
      int m = 0;
      for (; m + Rows <= rows; m += Rows)
        Block<Rows>::run(q + static_cast<std::size_t>(m) * k, k, p, k, rowScales + m, cs, b, relu,
                         c + static_cast<std::size_t>(m) * ldc + n, ldc);
      if (m < rows)
        tail<Rows - 1>(rows - m, q + static_cast<std::size_t>(m) * k, k, p, rowScales + m, cs, b, relu,
                       c + static_cast<std::size_t>(m) * ldc + n, ldc);
    }
  }
};

// Plain C++: a pair of inputs times the pair of weights of every output of
// the panel, in 32-bit sums.
template <int Rows>
struct PortableBlock {
  static void run(const int16_t* q, int lda, const int8_t* p, int k, const float* rs, const float* cs,
                  const float* b, bool relu, float* c, int ldc) {
    for (int r = 0; r < Rows; ++r) {
      int32_t acc[panel] = {};
      const int16_t* a = q + static_cast<std::size_t>(r) * lda;
      for (int g = 0; g < k / group; ++g) {
        const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
        const int32_t a0 = a[g * group], a1 = a[g * group + 1];
        for (int j = 0; j < panel; ++j) acc[j] += a0 * wg[j * group] + a1 * wg[j * group + 1];
      }
      for (int j = 0; j < panel; ++j) c[r * ldc + j] = requantize(acc[j], rs[r], cs[j], b[j], relu);
    }
  }
};

}  // namespace

void quantizeRows(const float* a, int rows, int k, int16_t* q, float* scales) {
  quantizeRowsImpl<v4sf, v4si, v4hi>(a, rows, k, q, scales);
}

void gemmPortable(const int16_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w, bool relu,
                  float* c) {
  Driver<1, PortableBlock>::run(q, rowScales, rows, w, relu, c);
}

#if defined(__x86_64__)

#define TOLLY_VNNI __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx512vnni,avx2,fma")))
#define TOLLY_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")))
#define TOLLY_AVX2 __attribute__((target("avx2,fma")))

namespace {

// The codes of row r for input pair g, in every 32-bit lane.
[[gnu::always_inline]] inline int32_t pairOf(const int16_t* q, int lda, int r, int g) {
  return load<int32_t>(q + static_cast<std::size_t>(r) * lda + g * group);
}

// acc += pairwise products of a and w. GCC 12 copies the accumulator of
// _mm512_dpwssd_epi32 through another register each time, which costs a
// third of the loop; tying it in place avoids that.
TOLLY_VNNI [[gnu::always_inline]] inline __m512i dpwssd(__m512i acc, __m512i a, __m512i w) {
  asm("vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(w));
  return acc;
}

// AVX-512: each 32 weight bytes (16 outputs x a pair of inputs) are widened
// to 16 bits once per row block; one vpdpwssd (VNNI) or vpmaddwd + vpaddd
// then adds both products of 16 outputs to their 32-bit sums.
template <int Rows>
struct VnniBlock {
  TOLLY_VNNI static void run(const int16_t* q, int lda, const int8_t* p, int k, const float* rs,
                             const float* cs, const float* b, bool relu, float* c, int ldc) {
    __m512i acc[Rows][2];
    for (int r = 0; r < Rows; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_si512();
    for (int g = 0; g < k / group; ++g) {
      const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
      const __m512i w0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg)));
      const __m512i w1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg + 32)));
#pragma GCC unroll 16
      for (int r = 0; r < Rows; ++r) {
        const __m512i a = _mm512_set1_epi32(pairOf(q, lda, r, g));
        acc[r][0] = dpwssd(acc[r][0], a, w0);
        acc[r][1] = dpwssd(acc[r][1], a, w1);
      }
    }
    for (int r = 0; r < Rows; ++r)
      for (int h = 0; h < 2; ++h)
        requantizeStore<v16sf, v16si>(acc[r][h], rs[r], cs + 16 * h, b + 16 * h, relu, c + r * ldc + 16 * h);
  }
};
template <int Rows>
struct Avx512Block {
  TOLLY_AVX512 static void run(const int16_t* q, int lda, const int8_t* p, int k, const float* rs,
                               const float* cs, const float* b, bool relu, float* c, int ldc) {
    __m512i acc[Rows][2];
    for (int r = 0; r < Rows; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_si512();
    for (int g = 0; g < k / group; ++g) {
      const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
      const __m512i w0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg)));
      const __m512i w1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg + 32)));
#pragma GCC unroll 16
      for (int r = 0; r < Rows; ++r) {
        const __m512i a = _mm512_set1_epi32(pairOf(q, lda, r, g));
        acc[r][0] = _mm512_add_epi32(acc[r][0], _mm512_madd_epi16(a, w0));
        acc[r][1] = _mm512_add_epi32(acc[r][1], _mm512_madd_epi16(a, w1));
      }
    }
    for (int r = 0; r < Rows; ++r)
      for (int h = 0; h < 2; ++h)
        requantizeStore<v16sf, v16si>(acc[r][h], rs[r], cs + 16 * h, b + 16 * h, relu, c + r * ldc + 16 * h);
  }
};

template <int Rows>
struct Avx2Block {
  TOLLY_AVX2 static void run(const int16_t* q, int lda, const int8_t* p, int k, const float* rs,
                             const float* cs, const float* b, bool relu, float* c, int ldc) {
    __m256i acc[Rows][4];
    for (int r = 0; r < Rows; ++r)
      for (int j = 0; j < 4; ++j) acc[r][j] = _mm256_setzero_si256();
    for (int g = 0; g < k / group; ++g) {
      const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
      __m256i w[4];
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j)
        w[j] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wg + 16 * j)));
#pragma GCC unroll 16
      for (int r = 0; r < Rows; ++r) {
        const __m256i a = _mm256_set1_epi32(pairOf(q, lda, r, g));
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[r][j] = _mm256_add_epi32(acc[r][j], _mm256_madd_epi16(a, w[j]));
      }
    }
    for (int r = 0; r < Rows; ++r)
      for (int j = 0; j < 4; ++j)
        requantizeStore<v8sf, v8si>(acc[r][j], rs[r], cs + 8 * j, b + 8 * j, relu, c + r * ldc + 8 * j);
  }
};

// SSE2 has no sign extension instruction: interleaving the bytes with
// themselves and shifting right by 8 widens them.
template <int Rows>
struct Sse2Block {
  static void run(const int16_t* q, int lda, const int8_t* p, int k, const float* rs, const float* cs,
                  const float* b, bool relu, float* c, int ldc) {
    __m128i acc[Rows][8];
    for (int r = 0; r < Rows; ++r)
      for (int j = 0; j < 8; ++j) acc[r][j] = _mm_setzero_si128();
    for (int g = 0; g < k / group; ++g) {
      const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
      __m128i w[8];
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wg + 16 * j));
        w[2 * j] = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
        w[2 * j + 1] = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
      }
#pragma GCC unroll 4
      for (int r = 0; r < Rows; ++r) {
        const __m128i a = _mm_set1_epi32(pairOf(q, lda, r, g));
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) acc[r][j] = _mm_add_epi32(acc[r][j], _mm_madd_epi16(a, w[j]));
      }
    }
    for (int r = 0; r < Rows; ++r)
      for (int j = 0; j < 8; ++j)
        requantizeStore<v4sf, v4si>(acc[r][j], rs[r], cs + 4 * j, b + 4 * j, relu, c + r * ldc + 4 * j);
  }
};

}  // namespace

TOLLY_AVX512 void quantizeRowsAvx512(const float* a, int rows, int k, int16_t* q, float* scales) {
  quantizeRowsImpl<v16sf, v16si, v16hi>(a, rows, k, q, scales);
}
TOLLY_AVX2 void quantizeRowsAvx2(const float* a, int rows, int k, int16_t* q, float* scales) {
  quantizeRowsImpl<v8sf, v8si, v8hi>(a, rows, k, q, scales);
}

// Row blocks sized to the register files: 8 rows x 2 zmm accumulators with
// AVX-512 (32 registers), 3 rows x 4 ymm with AVX2 and 1 row x 8 xmm with
// SSE2 (16 registers).
TOLLY_VNNI void gemmAvx512Vnni(const int16_t* q, const float* rs, int rows, const YamnetPackedInt8& w,
                               bool relu, float* c) {
  Driver<8, VnniBlock>::run(q, rs, rows, w, relu, c);
}
TOLLY_AVX512 void gemmAvx512(const int16_t* q, const float* rs, int rows, const YamnetPackedInt8& w,
                             bool relu, float* c) {
  Driver<8, Avx512Block>::run(q, rs, rows, w, relu, c);
}
TOLLY_AVX2 void gemmAvx2(const int16_t* q, const float* rs, int rows, const YamnetPackedInt8& w, bool relu,
                         float* c) {
  Driver<2, Avx2Block>::run(q, rs, rows, w, relu, c);
}
void gemmSse2(const int16_t* q, const float* rs, int rows, const YamnetPackedInt8& w, bool relu, float* c) {
  Driver<1, Sse2Block>::run(q, rs, rows, w, relu, c);
}

#undef TOLLY_VNNI
#undef TOLLY_AVX512
#undef TOLLY_AVX2

#endif  // __x86_64__

#if defined(__aarch64__)

namespace {

// NEON (every ARM64 processor): one de-interleaving load splits a pair's 64
// weight bytes into each input's weights of the 32 outputs, widened to 16
// bits once per row block; widening multiply-adds then add a row's code
// times 4 outputs' weights into 32-bit sums. 2 rows x 8 accumulators.
template <int Rows>
struct NeonBlock {
  static void run(const int16_t* q, int lda, const int8_t* p, int k, const float* rs, const float* cs,
                  const float* b, bool relu, float* c, int ldc) {
    int32x4_t acc[Rows][8];
    for (int r = 0; r < Rows; ++r)
      for (int j = 0; j < 8; ++j) acc[r][j] = vdupq_n_s32(0);
    for (int g = 0; g < k / group; ++g) {
      const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
      const int8x16x2_t low = vld2q_s8(wg), high = vld2q_s8(wg + 32);  // Outputs 0-15, 16-31.
      int16x8_t w[2][4];  // [input of the pair][8 outputs]
      for (int i = 0; i < 2; ++i) {
        w[i][0] = vmovl_s8(vget_low_s8(low.val[i]));
        w[i][1] = vmovl_high_s8(low.val[i]);
        w[i][2] = vmovl_s8(vget_low_s8(high.val[i]));
        w[i][3] = vmovl_high_s8(high.val[i]);
      }
#pragma GCC unroll 2
      for (int r = 0; r < Rows; ++r) {
        const int16_t* a = q + static_cast<std::size_t>(r) * lda + g * group;
        const int16_t a0 = a[0], a1 = a[1];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
          acc[r][2 * j] = vmlal_n_s16(acc[r][2 * j], vget_low_s16(w[0][j]), a0);
          acc[r][2 * j] = vmlal_n_s16(acc[r][2 * j], vget_low_s16(w[1][j]), a1);
          acc[r][2 * j + 1] = vmlal_high_n_s16(acc[r][2 * j + 1], w[0][j], a0);
          acc[r][2 * j + 1] = vmlal_high_n_s16(acc[r][2 * j + 1], w[1][j], a1);
        }
      }
    }
    for (int r = 0; r < Rows; ++r)
      for (int j = 0; j < 8; ++j)
        requantizeStore<v4sf, v4si>(acc[r][j], rs[r], cs + 4 * j, b + 4 * j, relu, c + r * ldc + 4 * j);
  }
};

#define TOLLY_DOTPROD __attribute__((target("arch=armv8.2-a+dotprod")))

// With the dot-product instructions (SDOT: four 8-bit products into each
// 32-bit sum): a 12-bit code is hi * 64 + lo with both parts below 64, so a
// row's sum is 64 times the dot products of the high parts plus those of
// the low parts, each exact in 32 bits. Two pairs' weights, zipped in 16-bit
// units, give each output its four consecutive inputs in one 32-bit lane.
// One row a block: 16 accumulators and 8 weight vectors. An odd last pair
// takes the widening multiply-adds.
template <int Rows>
struct DotBlock {
  TOLLY_DOTPROD static void run(const int16_t* q, int lda, const int8_t* p, int k, const float* rs,
                                const float* cs, const float* b, bool relu, float* c, int ldc) {
    static_assert(Rows == 1);
    (void)lda;
    int32x4_t high[8], low[8];
    for (int j = 0; j < 8; ++j) high[j] = low[j] = vdupq_n_s32(0);
    const int pairs = k / group;
    int g = 0;
    for (; g + 2 <= pairs; g += 2) {
      const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
      // Codes 4g'...4g'+3 split into their low and high six bits, as bytes.
      const int16x4_t codes = vld1_s16(q + g * group);
      const int8x8_t parts =
          vmovn_s16(vcombine_s16(vand_s16(codes, vdup_n_s16(63)), vshr_n_s16(codes, 6)));
      const int8x16_t lo = vreinterpretq_s8_s32(vdupq_lane_s32(vreinterpret_s32_s8(parts), 0));
      const int8x16_t hi = vreinterpretq_s8_s32(vdupq_lane_s32(vreinterpret_s32_s8(parts), 1));
#pragma GCC unroll 4
      for (int h = 0; h < 4; ++h) {
        const int16x8_t first = vld1q_s16(reinterpret_cast<const int16_t*>(wg) + 8 * h);
        const int16x8_t second = vld1q_s16(reinterpret_cast<const int16_t*>(wg + panelGroupBytes) + 8 * h);
        const int8x16_t w0 = vreinterpretq_s8_s16(vzip1q_s16(first, second));
        const int8x16_t w1 = vreinterpretq_s8_s16(vzip2q_s16(first, second));
        low[2 * h] = vdotq_s32(low[2 * h], w0, lo);
        high[2 * h] = vdotq_s32(high[2 * h], w0, hi);
        low[2 * h + 1] = vdotq_s32(low[2 * h + 1], w1, lo);
        high[2 * h + 1] = vdotq_s32(high[2 * h + 1], w1, hi);
      }
    }
    int32x4_t acc[8];
    for (int j = 0; j < 8; ++j) acc[j] = vaddq_s32(vshlq_n_s32(high[j], 6), low[j]);
    if (g < pairs) {
      const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
      const int8x16x2_t lowOut = vld2q_s8(wg), highOut = vld2q_s8(wg + 32);
      const int16_t a0 = q[g * group], a1 = q[g * group + 1];
      for (int i = 0; i < 2; ++i) {
        const int16_t a = i == 0 ? a0 : a1;
        const int16x8_t w[4] = {vmovl_s8(vget_low_s8(lowOut.val[i])), vmovl_high_s8(lowOut.val[i]),
                                vmovl_s8(vget_low_s8(highOut.val[i])), vmovl_high_s8(highOut.val[i])};
        for (int j = 0; j < 4; ++j) {
          acc[2 * j] = vmlal_n_s16(acc[2 * j], vget_low_s16(w[j]), a);
          acc[2 * j + 1] = vmlal_high_n_s16(acc[2 * j + 1], w[j], a);
        }
      }
    }
    for (int j = 0; j < 8; ++j) requantizeStore<v4sf, v4si>(acc[j], rs[0], cs + 4 * j, b + 4 * j, relu, c + 4 * j);
    (void)ldc;
  }
};

}  // namespace

void gemmNeon(const int16_t* q, const float* rs, int rows, const YamnetPackedInt8& w, bool relu, float* c) {
  Driver<2, NeonBlock>::run(q, rs, rows, w, relu, c);
}
TOLLY_DOTPROD void gemmNeonDot(const int16_t* q, const float* rs, int rows, const YamnetPackedInt8& w,
                               bool relu, float* c) {
  Driver<1, DotBlock>::run(q, rs, rows, w, relu, c);
}

#undef TOLLY_DOTPROD

#endif  // __aarch64__

}  // namespace tolly::yamnet_int8
