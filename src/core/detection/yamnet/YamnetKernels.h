#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tolly {

// Weights of a 1x1 convolution or dense layer laid out for YamnetKernels::gemm:
// column panels of panelWidth output channels, each panel k-major, so the
// inner loop reads one contiguous row of a panel per input channel. Columns
// past `outputs` are zero.
struct YamnetPackedWeights {
  static constexpr int panelWidth = 32;
  int inputs = 0;
  int outputs = 0;
  int paddedOutputs = 0;  // outputs rounded up to panelWidth.
  std::vector<float> panels;
  std::vector<float> bias;  // paddedOutputs values.

  // weights: outputs x inputs, row-major (one row per output channel).
  static YamnetPackedWeights pack(const float* weights, const float* bias, int outputs, int inputs);
};

// 8-bit weights of a 1x1 convolution or dense layer with one float scale per
// output channel (weight = value * scale), laid out for YamnetKernels::gemmInt8:
// column panels of panelWidth output channels; within a panel, for each pair
// of input channels, 2 consecutive bytes per output channel. Widened to 16
// bits, one pair multiply-add instruction then takes both inputs of every
// output channel of a vector. Columns past `outputs` are zero.
struct YamnetPackedInt8 {
  static constexpr int panelWidth = 32;
  static constexpr int groupSize = 2;
  int inputs = 0;  // A multiple of groupSize.
  int outputs = 0;
  int paddedOutputs = 0;
  std::vector<int8_t> panels;
  std::vector<float> scales;  // paddedOutputs values.
  std::vector<float> bias;    // paddedOutputs values.

  // weights: outputs x inputs, row-major; scales and bias: outputs values.
  static YamnetPackedInt8 pack(const int8_t* weights, const float* scales, const float* bias, int outputs,
                               int inputs);
  std::size_t bytes() const { return panels.size() + (scales.size() + bias.size()) * sizeof(float); }
};

// The kernels of the network, in one version per instruction set; best()
// picks the widest the processor offers, once. All functions are pure and
// reentrant: any thread may call them on its own buffers. Activations are
// NHWC with channels contiguous; channel counts are multiples of 32.
struct YamnetKernels {
  // c[m][n] = max?(0, bias[n] + sum_k a[m][k] * w[k][n]) for m < rows, n <
  // paddedOutputs; c has paddedOutputs columns.
  void (*gemm)(const float* a, int rows, const YamnetPackedWeights& w, bool relu, float* c);
  // 3x3 depthwise convolution, SAME padding, ReLU. taps: 9 x channels.
  void (*depthwise)(const float* in, int height, int width, int channels, int stride,
                    const float* taps, const float* bias, float* out);
  // 3x3 convolution of a one-channel image into 32 channels, SAME padding,
  // ReLU. taps: 9 x 32.
  void (*firstConv)(const float* in, int height, int width, int stride, const float* taps,
                    const float* bias, float* out);
  // Rows of non-negative floats to 12-bit codes and one scale per row, for
  // gemmInt8 (see yamnet_int8::quantizeRows).
  void (*quantizeRows)(const float* a, int rows, int k, int16_t* q, float* scales);
  // c[m][n] = max?(0, rowScale[m] * w.scales[n] * sum_k q[m][k] * w[k][n] +
  // bias[n]) with exact 32-bit sums; every version gives the same result.
  void (*gemmInt8)(const int16_t* q, const float* rowScales, int rows, const YamnetPackedInt8& w,
                   bool relu, float* c);
  const char* name;

  // The versions this processor can run, widest first; the last is the
  // plain C++ one, which every processor runs.
  static const std::vector<const YamnetKernels*>& available();
  // Every version built into this program, whether or not this processor
  // can run it (for tests and benchmarks that report what they skip).
  static const std::vector<const YamnetKernels*>& all();
  bool runsHere() const;
  static const YamnetKernels& best();      // available().front()
  static const YamnetKernels& portable();  // Plain C++, no instruction-set code.
  // The available version called `wanted` (TOLLY_YAMNET_KERNELS, for
  // measuring a narrower processor's cost on a wider one), else best(): a
  // name this processor cannot run never runs.
  static const YamnetKernels& named(std::string_view wanted);
};

}  // namespace tolly
