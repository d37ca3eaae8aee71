#pragma once

#include <cstdint>

namespace tolly {

struct YamnetPackedInt8;

// The 8-bit versions of the 1x1 convolution / dense product, one per
// instruction set; YamnetKernels bundles them with the float kernels. The x86
// ones exist only in x86-64 builds and must only be called on processors
// that have their instructions (YamnetKernels::available() checks).
namespace yamnet_int8 {

// Each row of a (rows x k floats, all >= 0: ReLU or pooled outputs) becomes k
// 7-bit codes q = round(x / scale) with scale = max(row) / 127, so that
// q[m][k] * scale[m] ~ a[m][k]. 7 bits keep every pair of products within
// 16 bits for the byte multiply-add instructions. Every version gives the
// same codes and scales.
void quantizeRows(const float* a, int rows, int k, uint8_t* q, float* scales);

// c[m][n] = max?(0, acc * (rowScale[m] * w.scales[n]) + w.bias[n]) where acc
// is the exact 32-bit sum over k of q[m][k] * w[k][n]; c has paddedOutputs
// columns. Every version computes the same sums and the same float rounding.
using Gemm = void (*)(const uint8_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w,
                      bool relu, float* c);

void gemmPortable(const uint8_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w,
                  bool relu, float* c);
#if defined(__x86_64__)
void gemmSse2(const uint8_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w, bool relu,
              float* c);
void gemmAvx2(const uint8_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w, bool relu,
              float* c);
void gemmAvx512(const uint8_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w,
                bool relu, float* c);
void gemmAvx512Vnni(const uint8_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w,
                    bool relu, float* c);
#endif

}  // namespace yamnet_int8
}  // namespace tolly
