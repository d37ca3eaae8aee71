/*
 * Runs the YAMNet backbone on log-mel patches. The constructor repacks the weights into the one
 * form the chosen precision reads. It also works out each block's output pixel count, which picks
 * the first block to batch and sizes the single-window buffers and the per-window batch slots.
 * runBatch takes each window alone through the early blocks, up to the first batched block's
 * depthwise output, which it writes into that window's slot of batchB_. The remaining pointwise
 * products then run on every window's rows at once, followed by pooling, the dense layer and the
 * sigmoid. product chooses float or 8-bit arithmetic, and the 8-bit path shares the codes_ and
 * rowScales_ scratch.
 */
#include "core/detection/yamnet/YamnetNetwork.h"

#include <algorithm>
#include <cmath>

#include "core/detection/yamnet/YamnetFrontEnd.h"

namespace tolly {

namespace {
// Output channels of the first 3x3 convolution; fixes the layout of conv_ and the starting size of
// the single-window buffers.
constexpr int convChannels = 32;
// Layers with at most this many pixels a window are batched: there the
// weights, not the pixels, are what a product spends its time reading.
constexpr int kBatchedPixels = 24;

template <typename T>
std::size_t bytesOf(const std::vector<T>& v) {
  return v.size() * sizeof(T);
}
}  // namespace

// Each value is multiplied by its row's scale, and i / inputs is that row: with inputs 4, value 9
// uses scales[2].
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
    // Only the form that the precision reads is packed; the other stays default-constructed.
    if (int8) {
      q = YamnetPackedInt8::pack(m.values.data(), m.scales.data(), bias.data(), m.outputs, m.inputs);
    } else {
      f = YamnetPackedWeights::pack(m.dequantised().data(), bias.data(), m.outputs, m.inputs);
    }
  };
  // Transposes the file's output-major taps (o * 9 + t) to tap-major: o 1, t 2 moves from index 11
  // to 2 * 32 + 1 = 65.
  conv_.resize(9 * convChannels);
  for (int o = 0; o < convChannels; ++o)
    for (int t = 0; t < 9; ++t) conv_[t * convChannels + o] = w.conv[o * 9 + t];
  convBias_ = w.convBias;

  int height = YamnetFrontEnd::frameCount, width = YamnetFrontEnd::bandCount;
  // The first convolution has stride 2, rounded up: 96 x 64 gives 48 x 32, and an odd 5 would give
  // 3.
  height = (height + 1) / 2;
  width = (width + 1) / 2;
  std::size_t largest = static_cast<std::size_t>(height) * width * convChannels;
  std::vector<std::size_t> pixels;  // Of each block's output.
  for (const YamnetWeights::Block& b : w.blocks) {
    Block& block = blocks_.emplace_back();
    block.stride = b.stride;
    block.channels = b.inputs;
    block.depthwise = b.depthwise;
    block.depthwiseBias = b.depthwiseBias;
    pack(b.pointwise, b.pointwiseBias, block.pointwise, block.pointwiseInt8);
    // Ceiling division by the block's stride: 48 with stride 2 gives 24.
    height = (height + b.stride - 1) / b.stride;
    width = (width + b.stride - 1) / b.stride;
    pixels.push_back(static_cast<std::size_t>(height) * width);
    // Every layer's input is an earlier layer's output, so sizing for the outputs also covers the
    // inputs.
    largest = std::max(largest, pixels.back() * b.outputs);
  }
  // The last block is batched at least, so the pooling always reads the
  // batch buffers.
  firstBatched_ = blocks_.empty() ? 0 : blocks_.size() - 1;
  // The first block whose output has at most kBatchedPixels pixels starts the batched phase; if no
  // block is that small, the last block set above stays.
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    if (pixels[k] <= static_cast<std::size_t>(kBatchedPixels)) {
      firstBatched_ = k;
      break;
    }
  }
  // The unbatched pointwise products run on one window at output resolution: pixels rows of
  // `inputs` codes each. These sizes bound codes_ and rowScales_ outside a batch.
  std::size_t largestInput = 0, largestRows = 1;
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    const auto& b = w.blocks[k];
    if (k < firstBatched_) {
      largestInput = std::max(largestInput, pixels[k] * b.inputs);
      largestRows = std::max(largestRows, pixels[k]);
    } else {
      // From here on a window's activations live in its batch slot.
      batchSlot_ = std::max({batchSlot_, pixels[k] * b.inputs, pixels[k] * b.outputs});
      // The per-window maxima are multiplied by the batch count in reserveBatch.
      batchCodes_ = std::max(batchCodes_, pixels[k] * b.inputs);
      batchRows_ = std::max(batchRows_, static_cast<int>(pixels[k]));
    }
  }
  pack(w.dense, w.denseBias, dense_, denseInt8_);
  pooledChannels_ = w.dense.inputs;
  // The class count rounded up to a multiple of 32 is the width of a logits row: 521 gives 544.
  const auto paddedClasses = static_cast<std::size_t>((w.dense.outputs + 31) / 32 * 32);
  largest = std::max(largest, paddedClasses);
  // A batch slot must also hold one window's pooled row and its padded logits, because those reuse
  // batchB_ and batchA_.
  batchSlot_ = std::max({batchSlot_, paddedClasses, static_cast<std::size_t>(w.dense.inputs)});
  batchCodes_ = std::max(batchCodes_, static_cast<std::size_t>(w.dense.inputs));
  // The dense product has one row per window even when no block is batched.
  batchRows_ = std::max(batchRows_, 1);
  a_.resize(largest);
  b_.resize(largest);
  if (int8) {
    codes_.resize(largestInput);
    rowScales_.resize(largestRows);
  }
  // Sized for one window so that run works at once.
  reserveBatch(1);
}

// Buffers only grow; a smaller count returns early and keeps them.
void YamnetNetwork::reserveBatch(int count) {
  const auto n = static_cast<std::size_t>(count);
  if (batchA_.size() >= n * batchSlot_) return;
  batchA_.resize(n * batchSlot_);
  batchB_.resize(n * batchSlot_);
  if (precision_ == YamnetPrecision::int8) {
    // max keeps the larger unbatched size when it exceeds the batched one.
    codes_.resize(std::max(codes_.size(), n * batchCodes_));
    rowScales_.resize(std::max(rowScales_.size(), n * static_cast<std::size_t>(batchRows_)));
  }
}

// Sums both packed forms; the unused one adds only whatever its empty state reports.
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
  // Float path: a single float product.
  if (precision_ == YamnetPrecision::float32) return kernels_.gemm(in, rows, w, relu, out);
  // 8-bit path: each row is quantised into codes_ with one scale, then multiplied in integers.
  // codes_ must hold rows times w8.inputs.
  kernels_.quantizeRows(in, rows, w8.inputs, codes_.data(), rowScales_.data());
  kernels_.gemmInt8(codes_.data(), rowScales_.data(), rows, w8, relu, out);
}

std::array<float, YamnetNetwork::classCount> YamnetNetwork::run(const float* patch, float* embedding) {
  std::array<float, classCount> scores;
  runBatch(&patch, 1, &scores, &embedding);
  return scores;
}

void YamnetNetwork::runBatch(const float* const* patches, int count, std::array<float, classCount>* scores,
                             float* const* embeddings) {
  // A non-positive count writes no scores.
  if (count <= 0) return;
  reserveBatch(count);
  int height = 0, width = 0;
  // Window by window up to the first batched block's depthwise convolution,
  // whose output goes to the window's slot of batchB_.
  for (int i = 0; i < count; ++i) {
    // Reset for each window; the values left after the last window carry the first batched block's
    // output size into the batched loop.
    height = YamnetFrontEnd::frameCount;
    width = YamnetFrontEnd::bandCount;
    kernels_.firstConv(patches[i], height, width, 2, conv_.data(), convBias_.data(), a_.data());
    height = (height + 1) / 2;
    width = (width + 1) / 2;
    // The bound on blocks_.size() keeps a network without blocks from indexing an empty vector
    // when firstBatched_ is 0.
    for (std::size_t k = 0; k <= firstBatched_ && k < blocks_.size(); ++k) {
      const Block& b = blocks_[k];
      const int outHeight = (height + b.stride - 1) / b.stride, outWidth = (width + b.stride - 1) / b.stride;
      const auto packed = static_cast<std::size_t>(outHeight) * outWidth * b.channels;
      // Batch slots are packed at this layer's exact size, not at batchSlot_, so the windows'
      // pixels form one contiguous block of rows.
      float* out = k < firstBatched_ ? b_.data() : batchB_.data() + i * packed;
      kernels_.depthwise(a_.data(), height, width, b.channels, b.stride, b.depthwise.data(),
                         b.depthwiseBias.data(), out);
      height = outHeight;
      width = outWidth;
      // Unbatched blocks finish their pointwise product here and return to a_ for the next
      // depthwise.
      if (k < firstBatched_) product(b_.data(), height * width, b.pointwise, b.pointwiseInt8, true, a_.data());
    }
  }
  // The rest on every window at once: the windows' slots are packed one
  // after the other, so the product's rows are every window's pixels.
  for (std::size_t k = firstBatched_; k < blocks_.size(); ++k) {
    const Block& b = blocks_[k];
    // The first batched block's depthwise already ran window by window above.
    if (k > firstBatched_) {
      const int inHeight = height, inWidth = width;
      height = (height + b.stride - 1) / b.stride;
      width = (width + b.stride - 1) / b.stride;
      const auto in = static_cast<std::size_t>(inHeight) * inWidth * b.channels;
      const auto out = static_cast<std::size_t>(height) * width * b.channels;
      for (int i = 0; i < count; ++i)
        kernels_.depthwise(batchA_.data() + i * in, inHeight, inWidth, b.channels, b.stride,
                           b.depthwise.data(), b.depthwiseBias.data(), batchB_.data() + i * out);
    }
    // Writes batchA_, which the next block's depthwise or the pooling reads.
    product(batchB_.data(), height * width * count, b.pointwise, b.pointwiseInt8, true, batchA_.data());
  }

  // Global average pool over each window's remaining pixels, one row a window.
  const int channels = pooledChannels_, left = height * width;
  // batchB_ is free once the last product has read it, so the pooled rows reuse it.
  float* pooled = batchB_.data();
  for (int i = 0; i < count; ++i) {
    const float* window = batchA_.data() + static_cast<std::size_t>(i) * left * channels;
    float* row = pooled + static_cast<std::size_t>(i) * channels;
    for (int c = 0; c < channels; ++c) row[c] = 0.0f;
    for (int p = 0; p < left; ++p)
      for (int c = 0; c < channels; ++c) row[c] += window[static_cast<std::size_t>(p) * channels + c];
    for (int c = 0; c < channels; ++c) row[c] /= static_cast<float>(left);
    if (float* embedding = embeddings ? embeddings[i] : nullptr) {
      // A model file decides its channel count; the caller's buffer holds embeddingSize.
      const int kept = std::min(channels, embeddingSize);
      std::copy(row, row + kept, embedding);
      // With 512 channels, 512 values are copied and the remaining 512 are zeroed.
      std::fill(embedding + kept, embedding + embeddingSize, 0.0f);
    }
  }

  // The pooling has finished reading batchA_, so the logits overwrite it.
  float* logits = batchA_.data();
  product(pooled, count, dense_, denseInt8_, false, logits);
  // Logit rows are laid out at the padded width of the form that ran.
  const int stride = precision_ == YamnetPrecision::int8 ? denseInt8_.paddedOutputs : dense_.paddedOutputs;
  for (int i = 0; i < count; ++i) {
    const float* row = logits + static_cast<std::size_t>(i) * stride;
    // Only the first classCount columns are read; padding is ignored. A logit of 0 gives 0.5.
    for (int c = 0; c < classCount; ++c) scores[i][c] = 1.0f / (1.0f + std::exp(-row[c]));
  }
}

}  // namespace tolly
