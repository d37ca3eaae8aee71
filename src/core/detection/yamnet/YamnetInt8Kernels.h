#pragma once

#include <cstdint>

namespace tolly {

struct YamnetPackedInt8;

// The integer versions of the 1x1 convolution / dense product, one per
// instruction set; YamnetKernels bundles them with the float kernels. The x86
// ones exist only in x86-64 builds, the NEON one only in ARM64 builds and must only be called on processors
// that have their instructions (YamnetKernels::available() checks).
//
// Activations are 12-bit codes in 16-bit lanes: 8-bit codes moved the scores
// up to 0.03 from the float network's, spread over every layer; 12 bits keep
// them within 0.001 at the same speed per multiply on these instructions.
// Sums stay exact in 32 bits for up to 4096 inputs: 4095 * 128 * 4096 < 2^31.
namespace yamnet_int8 {

inline constexpr float kMaxCode = 4095.0f;

// Each row of a (rows x k floats, all >= 0: ReLU or pooled outputs; k a
// multiple of 16) becomes k codes q = round(x / scale) in 0...4095 with scale
// = max(row) / 4095, so that q[m][k] * scale[m] ~ a[m][k]. Every version
// gives the same codes and scales.
void quantizeRows(const float* a, int rows, int k, int16_t* q, float* scales);

// c[m][n] = max?(0, acc * (rowScale[m] * w.scales[n]) + w.bias[n]) where acc
// is the exact 32-bit sum over k of q[m][k] * w[k][n]; c has paddedOutputs
// columns. Every version computes the same sums and the same float rounding.
void gemmPortable(const int16_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w,
                  bool relu, float* c);
#if defined(__x86_64__)
void quantizeRowsAvx2(const float* a, int rows, int k, int16_t* q, float* scales);
void quantizeRowsAvx512(const float* a, int rows, int k, int16_t* q, float* scales);
void gemmSse2(const int16_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w, bool relu,
              float* c);
void gemmAvx2(const int16_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w, bool relu,
              float* c);
void gemmAvx512(const int16_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w,
                bool relu, float* c);
void gemmAvx512Vnni(const int16_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w,
                    bool relu, float* c);
#endif
#if defined(__aarch64__)
void gemmNeon(const int16_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w, bool relu,
              float* c);
// Only on processors with the dot-product instructions (YamnetKernels::available() checks).
void gemmNeonDot(const int16_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w, bool relu,
                 float* c);
#endif

}  // namespace yamnet_int8
}  // namespace tolly
