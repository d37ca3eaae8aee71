#include "core/detection/yamnet/YamnetInt8Kernels.h"

#include <algorithm>
#include <cstring>

#include "core/detection/yamnet/YamnetKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The vector helpers below are always inlined into one target's code, so the
// ABI of passing wide vectors between functions never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

// Built with -ffp-contract=off (src/core/CMakeLists.txt): the requantisation
// is a multiply then an add in every version, never a fused multiply-add in
// some, so all versions round alike and give identical results.

namespace tolly::yamnet_int8 {

namespace {

constexpr int panel = YamnetPackedInt8::panelWidth;
constexpr int group = YamnetPackedInt8::groupSize;
constexpr int panelGroupBytes = panel * group;  // One group of 4 inputs of a whole panel.
constexpr float kMaxCode = 255.0f;

// The requantisation of one output, written once so that the vector
// versions can be checked against it: (acc * (rowScale * scale)) + bias.
inline float requantize(int32_t acc, float rowScale, float scale, float bias, bool relu) {
  const float v = static_cast<float>(acc) * (rowScale * scale) + bias;
  return relu && !(v > 0.0f) ? 0.0f : v;
}

// Drives a row-blocked kernel over the panels: Block<R>(q, lda, panel data,
// k, rowScales, column scales, bias, relu, c, ldc) computes R rows x 32.
template <int Rows, template <int> class Block>
struct Driver {
  template <int R>
  static void tail(int rows, const uint8_t* q, int k, const int8_t* p, const float* rs, const float* cs,
                   const float* b, bool relu, float* c, int ldc) {
    if constexpr (R > 0) {
      if (rows == R) return Block<R>::run(q, k, p, k, rs, cs, b, relu, c, ldc);
      tail<R - 1>(rows, q, k, p, rs, cs, b, relu, c, ldc);
    }
  }
  static void run(const uint8_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w, bool relu,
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

template <int Rows>
struct PortableBlock {
  static void run(const uint8_t* q, int lda, const int8_t* p, int k, const float* rs, const float* cs,
                  const float* b, bool relu, float* c, int ldc) {
    for (int r = 0; r < Rows; ++r) {
      int32_t acc[panel] = {};
      const uint8_t* a = q + static_cast<std::size_t>(r) * lda;
      for (int g = 0; g < k / group; ++g) {
        const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
        for (int j = 0; j < panel; ++j)
          for (int t = 0; t < group; ++t) acc[j] += int32_t{a[g * group + t]} * int32_t{wg[j * group + t]};
      }
      for (int j = 0; j < panel; ++j) c[r * ldc + j] = requantize(acc[j], rs[r], cs[j], b[j], relu);
    }
  }
};

}  // namespace

void quantizeRows(const float* a, int rows, int k, uint8_t* q, float* scales) {
  // Plain loops: the compiler vectorises them well enough for a pass that
  // costs a few percent of the products it feeds, and one version keeps the
  // codes identical for every kernel.
  for (int m = 0; m < rows; ++m) {
    const float* row = a + static_cast<std::size_t>(m) * k;
    uint8_t* out = q + static_cast<std::size_t>(m) * k;
    float top = 0.0f;
    for (int i = 0; i < k; ++i) top = std::max(top, row[i]);
    if (!(top > 0.0f)) {
      std::fill(out, out + k, uint8_t{0});
      scales[m] = 0.0f;
      continue;
    }
    const float inverse = kMaxCode / top;
    for (int i = 0; i < k; ++i) {
      // Inputs are >= 0, so adding one half and truncating rounds to nearest.
      const float v = std::max(row[i], 0.0f) * inverse + 0.5f;
      out[i] = static_cast<uint8_t>(std::min(static_cast<int>(v), static_cast<int>(kMaxCode)));
    }
    scales[m] = top / kMaxCode;
  }
}

void gemmPortable(const uint8_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w, bool relu,
                  float* c) {
  Driver<1, PortableBlock>::run(q, rowScales, rows, w, relu, c);
}

#if defined(__x86_64__)

#define TOLLY_VNNI __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx512vnni,avx2,fma")))
#define TOLLY_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")))
#define TOLLY_AVX2 __attribute__((target("avx2,fma")))

namespace {

int32_t load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

typedef int v4si __attribute__((vector_size(16)));
typedef int v8si __attribute__((vector_size(32)));
typedef int v16si __attribute__((vector_size(64)));
typedef float v4sf __attribute__((vector_size(16)));
typedef float v8sf __attribute__((vector_size(32)));
typedef float v16sf __attribute__((vector_size(64)));

// requantize() on a vector of sums: written with generic vectors (GCC 12's
// AVX-512 float intrinsics trip -Wmaybe-uninitialized), always inlined into
// one target's code.
template <typename VF, typename VI, typename Sums>
[[gnu::always_inline]] inline void requantizeStore(Sums sums, float rowScale, const float* scales,
                                                   const float* bias, bool relu, float* c) {
  VF scale, b;
  std::memcpy(&scale, scales, sizeof scale);
  std::memcpy(&b, bias, sizeof b);
  VF v = __builtin_convertvector(reinterpret_cast<VI>(sums), VF) * (rowScale * scale) + b;
  if (relu) {
    const VF zero = {};
    v = v > zero ? v : zero;
  }
  std::memcpy(c, &v, sizeof v);
}

// AVX-512 with VNNI: one vpdpbusd multiplies 4 codes by 4 weights for 16
// outputs and adds the sums to 32-bit accumulators.
template <int Rows>
struct VnniBlock {
  TOLLY_VNNI static void run(const uint8_t* q, int lda, const int8_t* p, int k, const float* rs,
                             const float* cs, const float* b, bool relu, float* c, int ldc) {
    __m512i acc[Rows][2];
    for (int r = 0; r < Rows; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_si512();
    for (int g = 0; g < k / group; ++g) {
      const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
      const __m512i w0 = _mm512_loadu_si512(wg), w1 = _mm512_loadu_si512(wg + 64);
#pragma GCC unroll 16
      for (int r = 0; r < Rows; ++r) {
        const __m512i a = _mm512_set1_epi32(load32(q + static_cast<std::size_t>(r) * lda + g * group));
        acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], a, w0);
        acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], a, w1);
      }
    }
    for (int r = 0; r < Rows; ++r)
      for (int h = 0; h < 2; ++h)
        requantizeStore<v16sf, v16si>(acc[r][h], rs[r], cs + 16 * h, b + 16 * h, relu, c + r * ldc + 16 * h);
  }
};

// AVX-512 without VNNI: vpmaddubsw makes 16-bit sums of code pairs (7-bit
// codes keep them from saturating), vpmaddwd by ones widens and adds pairs.
template <int Rows>
struct Avx512Block {
  TOLLY_AVX512 static void run(const uint8_t* q, int lda, const int8_t* p, int k, const float* rs,
                               const float* cs, const float* b, bool relu, float* c, int ldc) {
    __m512i acc[Rows][2];
    for (int r = 0; r < Rows; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_si512();
    const __m512i ones = _mm512_set1_epi16(1);
    for (int g = 0; g < k / group; ++g) {
      const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
      const __m512i w0 = _mm512_loadu_si512(wg), w1 = _mm512_loadu_si512(wg + 64);
#pragma GCC unroll 16
      for (int r = 0; r < Rows; ++r) {
        const __m512i a = _mm512_set1_epi32(load32(q + static_cast<std::size_t>(r) * lda + g * group));
        acc[r][0] = _mm512_add_epi32(acc[r][0], _mm512_madd_epi16(_mm512_maddubs_epi16(a, w0), ones));
        acc[r][1] = _mm512_add_epi32(acc[r][1], _mm512_madd_epi16(_mm512_maddubs_epi16(a, w1), ones));
      }
    }
    for (int r = 0; r < Rows; ++r)
      for (int h = 0; h < 2; ++h)
        requantizeStore<v16sf, v16si>(acc[r][h], rs[r], cs + 16 * h, b + 16 * h, relu, c + r * ldc + 16 * h);
  }
};

template <int Rows>
struct Avx2Block {
  TOLLY_AVX2 static void run(const uint8_t* q, int lda, const int8_t* p, int k, const float* rs,
                             const float* cs, const float* b, bool relu, float* c, int ldc) {
    __m256i acc[Rows][4];
    for (int r = 0; r < Rows; ++r)
      for (int j = 0; j < 4; ++j) acc[r][j] = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    for (int g = 0; g < k / group; ++g) {
      const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
      __m256i w[4];
      for (int j = 0; j < 4; ++j) w[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg + 32 * j));
#pragma GCC unroll 16
      for (int r = 0; r < Rows; ++r) {
        const __m256i a = _mm256_set1_epi32(load32(q + static_cast<std::size_t>(r) * lda + g * group));
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
          acc[r][j] = _mm256_add_epi32(acc[r][j], _mm256_madd_epi16(_mm256_maddubs_epi16(a, w[j]), ones));
      }
    }
    for (int r = 0; r < Rows; ++r)
      for (int j = 0; j < 4; ++j)
        requantizeStore<v8sf, v8si>(acc[r][j], rs[r], cs + 8 * j, b + 8 * j, relu, c + r * ldc + 8 * j);
  }
};

// SSE2 has no byte multiply-add: weights are sign-extended to 16 bits and
// pmaddwd gives the sums of pairs (n0: k0+k1, n0: k2+k3, n1: ...), which two
// shuffles and an add fold into one sum per output.
template <int Rows>
struct Sse2Block {
  static void run(const uint8_t* q, int lda, const int8_t* p, int k, const float* rs, const float* cs,
                  const float* b, bool relu, float* c, int ldc) {
    for (int r = 0; r < Rows; ++r) {
      __m128i acc[8];
      for (int j = 0; j < 8; ++j) acc[j] = _mm_setzero_si128();
      const uint8_t* row = q + static_cast<std::size_t>(r) * lda;
      const __m128i zero = _mm_setzero_si128();
      for (int g = 0; g < k / group; ++g) {
        // a0 a1 a2 a3 a0 a1 a2 a3 as 16-bit values.
        __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(load32(row + g * group)), zero);
        a = _mm_unpacklo_epi64(a, a);
        const int8_t* wg = p + static_cast<std::size_t>(g) * panelGroupBytes;
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          const __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wg + 16 * j));
          const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(wb, wb), 8);
          const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(wb, wb), 8);
          const __m128 plo = _mm_castsi128_ps(_mm_madd_epi16(lo, a));
          const __m128 phi = _mm_castsi128_ps(_mm_madd_epi16(hi, a));
          const __m128i even = _mm_castps_si128(_mm_shuffle_ps(plo, phi, _MM_SHUFFLE(2, 0, 2, 0)));
          const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(plo, phi, _MM_SHUFFLE(3, 1, 3, 1)));
          acc[j] = _mm_add_epi32(acc[j], _mm_add_epi32(even, odd));
        }
      }
      for (int j = 0; j < 8; ++j)
        requantizeStore<v4sf, v4si>(acc[j], rs[r], cs + 4 * j, b + 4 * j, relu, c + r * ldc + 4 * j);
    }
  }
};

}  // namespace

// Row blocks sized to the register files: 8 rows x 2 zmm accumulators with
// AVX-512 (32 registers), 3 rows x 4 ymm with AVX2 (16 registers).
TOLLY_VNNI void gemmAvx512Vnni(const uint8_t* q, const float* rs, int rows, const YamnetPackedInt8& w,
                               bool relu, float* c) {
  Driver<8, VnniBlock>::run(q, rs, rows, w, relu, c);
}
TOLLY_AVX512 void gemmAvx512(const uint8_t* q, const float* rs, int rows, const YamnetPackedInt8& w,
                             bool relu, float* c) {
  Driver<8, Avx512Block>::run(q, rs, rows, w, relu, c);
}
TOLLY_AVX2 void gemmAvx2(const uint8_t* q, const float* rs, int rows, const YamnetPackedInt8& w, bool relu,
                         float* c) {
  Driver<3, Avx2Block>::run(q, rs, rows, w, relu, c);
}
void gemmSse2(const uint8_t* q, const float* rs, int rows, const YamnetPackedInt8& w, bool relu, float* c) {
  Driver<1, Sse2Block>::run(q, rs, rows, w, relu, c);
}

#undef TOLLY_VNNI
#undef TOLLY_AVX512
#undef TOLLY_AVX2

#endif  // __x86_64__

}  // namespace tolly::yamnet_int8
