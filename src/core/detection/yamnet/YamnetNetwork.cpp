#include "core/detection/yamnet/YamnetNetwork.h"

#include <algorithm>
#include <cmath>

#include "core/detection/yamnet/YamnetFrontEnd.h"

namespace tolly {

namespace {
constexpr int convChannels = 32;

template <typename T>
std::size_t bytesOf(const std::vector<T>& v) {
  return v.size() * sizeof(T);
}
}  // namespace

std::vector<float> YamnetInt8Matrix::dequantised() const {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    out[i] = static_cast<float>(values[i]) * scales[i / static_cast<std::size_t>(inputs)];
  return out;
}

YamnetNetwork::YamnetNetwork(const YamnetWeights& w, const YamnetKernels& kernels, YamnetPrecision precision)
    : kernels_(kernels), precision_(precision) {
  const bool int8 = precision == YamnetPrecision::int8;
  auto pack = [&](const YamnetInt8Matrix& m, const std::vector<float>& bias, YamnetPackedWeights& f,
                  YamnetPackedInt8& q) {
    if (int8) {
      q = YamnetPackedInt8::pack(m.values.data(), m.scales.data(), bias.data(), m.outputs, m.inputs);
    } else {
      f = YamnetPackedWeights::pack(m.dequantised().data(), bias.data(), m.outputs, m.inputs);
    }
  };
  conv_.resize(9 * convChannels);
  for (int o = 0; o < convChannels; ++o)
    for (int t = 0; t < 9; ++t) conv_[t * convChannels + o] = w.conv[o * 9 + t];
  convBias_ = w.convBias;

  int height = YamnetFrontEnd::frameCount, width = YamnetFrontEnd::bandCount;
  height = (height + 1) / 2;
  width = (width + 1) / 2;
  std::size_t largest = static_cast<std::size_t>(height) * width * convChannels;
  std::size_t largestInput = 0, largestRows = 1;
  for (const YamnetWeights::Block& b : w.blocks) {
    Block& block = blocks_.emplace_back();
    block.stride = b.stride;
    block.channels = b.inputs;
    block.depthwise = b.depthwise;
    block.depthwiseBias = b.depthwiseBias;
    pack(b.pointwise, b.pointwiseBias, block.pointwise, block.pointwiseInt8);
    height = (height + b.stride - 1) / b.stride;
    width = (width + b.stride - 1) / b.stride;
    largestInput = std::max(largestInput, static_cast<std::size_t>(height) * width * b.inputs);
    largestRows = std::max(largestRows, static_cast<std::size_t>(height) * width);
    largest = std::max(largest, static_cast<std::size_t>(height) * width * b.outputs);
  }
  pack(w.dense, w.denseBias, dense_, denseInt8_);
  pooledChannels_ = w.dense.inputs;
  largest = std::max(largest, static_cast<std::size_t>((w.dense.outputs + 31) / 32 * 32));
  a_.resize(largest);
  b_.resize(largest);
  if (int8) {
    codes_.resize(std::max<std::size_t>(largestInput, w.dense.inputs));
    rowScales_.resize(largestRows);
  }
}

std::size_t YamnetNetwork::weightBytes() const {
  std::size_t n = bytesOf(conv_) + bytesOf(convBias_) + bytesOf(dense_.panels) + bytesOf(dense_.bias) +
                  denseInt8_.bytes();
  for (const Block& b : blocks_)
    n += bytesOf(b.depthwise) + bytesOf(b.depthwiseBias) + bytesOf(b.pointwise.panels) +
         bytesOf(b.pointwise.bias) + b.pointwiseInt8.bytes();
  return n;
}

void YamnetNetwork::product(const float* in, int rows, const YamnetPackedWeights& w,
                            const YamnetPackedInt8& w8, bool relu, float* out) {
  if (precision_ == YamnetPrecision::float32) return kernels_.gemm(in, rows, w, relu, out);
  kernels_.quantizeRows(in, rows, w8.inputs, codes_.data(), rowScales_.data());
  kernels_.gemmInt8(codes_.data(), rowScales_.data(), rows, w8, relu, out);
}

std::array<float, YamnetNetwork::classCount> YamnetNetwork::run(const float* patch, float* embedding) {
  int height = YamnetFrontEnd::frameCount, width = YamnetFrontEnd::bandCount;
  kernels_.firstConv(patch, height, width, 2, conv_.data(), convBias_.data(), a_.data());
  height = (height + 1) / 2;
  width = (width + 1) / 2;
  for (const Block& b : blocks_) {
    kernels_.depthwise(a_.data(), height, width, b.channels, b.stride, b.depthwise.data(),
                       b.depthwiseBias.data(), b_.data());
    height = (height + b.stride - 1) / b.stride;
    width = (width + b.stride - 1) / b.stride;
    product(b_.data(), height * width, b.pointwise, b.pointwiseInt8, true, a_.data());
  }

  // Global average pool over the remaining pixels.
  const int channels = pooledChannels_, pixels = height * width;
  float* pooled = b_.data();
  for (int c = 0; c < channels; ++c) pooled[c] = 0.0f;
  for (int p = 0; p < pixels; ++p)
    for (int c = 0; c < channels; ++c) pooled[c] += a_[static_cast<std::size_t>(p) * channels + c];
  for (int c = 0; c < channels; ++c) pooled[c] /= static_cast<float>(pixels);
  if (embedding) {
    // A model file decides its channel count; the caller's buffer holds embeddingSize.
    const int kept = std::min(channels, embeddingSize);
    std::copy(pooled, pooled + kept, embedding);
    std::fill(embedding + kept, embedding + embeddingSize, 0.0f);
  }

  float* logits = a_.data();
  product(pooled, 1, dense_, denseInt8_, false, logits);
  std::array<float, classCount> scores;
  for (int i = 0; i < classCount; ++i) scores[i] = 1.0f / (1.0f + std::exp(-logits[i]));
  return scores;
}

}  // namespace tolly
