#pragma once

#include <cstddef>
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

// The float kernels of the network, in one version per instruction set; best()
// picks the widest the processor offers, once. All functions are pure and
// reentrant: any thread may call them on its own buffers. Activations are
// NHWC with channels contiguous; channel counts are multiples of 16.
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
  const char* name;

  // The versions this processor can run, widest first; the last is the
  // baseline x86-64 one.
  static const std::vector<const YamnetKernels*>& available();
  static const YamnetKernels& best();      // available().front()
  static const YamnetKernels& portable();  // Baseline x86-64 (SSE2).
};

}  // namespace tolly
