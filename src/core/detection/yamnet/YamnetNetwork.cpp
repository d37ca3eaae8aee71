#include "core/detection/yamnet/YamnetNetwork.h"

#include <algorithm>
#include <cmath>

#include "core/detection/yamnet/YamnetFrontEnd.h"

namespace tolly {

namespace {
constexpr int convChannels = 32;
}

YamnetNetwork::YamnetNetwork(const YamnetWeights& w, const YamnetKernels& kernels) : kernels_(kernels) {
  conv_.resize(9 * convChannels);
  for (int o = 0; o < convChannels; ++o)
    for (int t = 0; t < 9; ++t) conv_[t * convChannels + o] = w.conv[o * 9 + t];
  convBias_ = w.convBias;

  int height = YamnetFrontEnd::frameCount, width = YamnetFrontEnd::bandCount;
  height = (height + 1) / 2;
  width = (width + 1) / 2;
  std::size_t largest = static_cast<std::size_t>(height) * width * convChannels;
  for (const YamnetWeights::Block& b : w.blocks) {
    blocks_.push_back({b.stride, b.inputs, b.depthwise, b.depthwiseBias,
                       YamnetPackedWeights::pack(b.pointwise.data(), b.pointwiseBias.data(), b.outputs,
                                                 b.inputs)});
    height = (height + b.stride - 1) / b.stride;
    width = (width + b.stride - 1) / b.stride;
    largest = std::max(largest, static_cast<std::size_t>(height) * width * b.outputs);
  }
  dense_ = YamnetPackedWeights::pack(w.dense.data(), w.denseBias.data(), classCount,
                                     static_cast<int>(w.dense.size() / classCount));
  largest = std::max(largest, static_cast<std::size_t>(dense_.paddedOutputs));
  a_.resize(largest);
  b_.resize(largest);
}

std::array<float, YamnetNetwork::classCount> YamnetNetwork::run(const float* patch) {
  int height = YamnetFrontEnd::frameCount, width = YamnetFrontEnd::bandCount;
  kernels_.firstConv(patch, height, width, 2, conv_.data(), convBias_.data(), a_.data());
  height = (height + 1) / 2;
  width = (width + 1) / 2;
  for (const Block& b : blocks_) {
    kernels_.depthwise(a_.data(), height, width, b.channels, b.stride, b.depthwise.data(),
                       b.depthwiseBias.data(), b_.data());
    height = (height + b.stride - 1) / b.stride;
    width = (width + b.stride - 1) / b.stride;
    kernels_.gemm(b_.data(), height * width, b.pointwise, true, a_.data());
  }

  // Global average pool over the remaining pixels.
  const int channels = dense_.inputs, pixels = height * width;
  float* pooled = b_.data();
  for (int c = 0; c < channels; ++c) pooled[c] = 0.0f;
  for (int p = 0; p < pixels; ++p)
    for (int c = 0; c < channels; ++c) pooled[c] += a_[static_cast<std::size_t>(p) * channels + c];
  for (int c = 0; c < channels; ++c) pooled[c] /= static_cast<float>(pixels);

  float* logits = a_.data();
  kernels_.gemm(pooled, 1, dense_, false, logits);
  std::array<float, classCount> scores;
  for (int i = 0; i < classCount; ++i) scores[i] = 1.0f / (1.0f + std::exp(-logits[i]));
  return scores;
}

}  // namespace tolly
