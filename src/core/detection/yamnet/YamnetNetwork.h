#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/detection/yamnet/YamnetKernels.h"

namespace tolly {

// An 8-bit weight matrix with one scale per output channel, as the model file
// holds it: weight(n, k) = values[n * inputs + k] * scales[n]. The values are
// borrowed from the file's bytes, which the network only reads while it is
// built, so the weights are never copied more than into their packed form.
struct YamnetInt8Matrix {
  int outputs = 0;
  int inputs = 0;
  std::span<const int8_t> values;  // outputs x inputs, row-major.
  std::vector<float> scales;       // outputs.

  std::vector<float> dequantised() const;
};

// Which arithmetic runs the 1x1 convolutions and the dense layer.
enum class YamnetPrecision {
  int8,     // 8-bit weights, 12-bit activations, exact 32-bit sums: the default.
  float32,  // The weights dequantised once: the reference the 8-bit path is checked against.
};

// Weights of the YAMNet backbone, batch norm folded in, as read from the model
// file. Row-major in the file's own orders. Valid while the file's bytes are.
struct YamnetWeights {
  // One depthwise 3x3 + pointwise 1x1 pair, both followed by ReLU.
  struct Block {
    int stride = 1;
    int inputs = 0;
    int outputs = 0;
    std::vector<float> depthwise;      // 3 x 3 x inputs.
    std::vector<float> depthwiseBias;  // inputs.
    YamnetInt8Matrix pointwise;        // outputs x inputs.
    std::vector<float> pointwiseBias;  // outputs.
  };
  std::vector<float> conv;      // 32 x 3 x 3 (stride 2, one input channel).
  std::vector<float> convBias;  // 32.
  std::vector<Block> blocks;
  YamnetInt8Matrix dense;        // classCount x 1024.
  std::vector<float> denseBias;  // classCount.
};

// The YAMNet backbone on a 96 x 64 log-mel patch: a 3x3 convolution, 13
// depthwise/pointwise pairs, global average pool, dense layer, sigmoid. The
// 3x3 convolutions run in float (a few percent of the work); the 1x1
// convolutions and the dense layer, nearly all of it, in the chosen
// precision. Weights are repacked once at construction for YamnetKernels and
// only in the form that precision reads. Owns scratch activations: one caller
// at a time.
//
// Several windows may run as one batch: the early layers (many pixels, small
// weights that stay in the cache) run window by window; from the layer where
// a window has few pixels left on, the rows of every window of the batch are
// stacked into one product, so each of the big weight matrices (nearly all
// of the 4 MB) is read once for the whole batch instead of once a window.
// Every row's sum is computed alike however many rows are stacked, so each
// window's scores are exactly those it gets alone.
class YamnetNetwork {
public:
  static constexpr int classCount = 521;
  static constexpr int embeddingSize = 1024;  // The pooled features the dense layer reads.

  explicit YamnetNetwork(const YamnetWeights& weights,
                         const YamnetKernels& kernels = YamnetKernels::best(),
                         YamnetPrecision precision = YamnetPrecision::int8);

  // patch: 96 x 64 frame-major. Returns the sigmoid score of every class;
  // `embedding`, when given, receives the embeddingSize pooled features.
  std::array<float, classCount> run(const float* patch, float* embedding = nullptr);
  // The same for `count` windows at once: scores[i] and, when embeddings[i]
  // is not null, embeddings[i] for patches[i]. The batch buffers grow to the
  // largest count seen and are kept.
  void runBatch(const float* const* patches, int count, std::array<float, classCount>* scores,
                float* const* embeddings);

  const YamnetKernels& kernels() const { return kernels_; }
  YamnetPrecision precision() const { return precision_; }
  // Bytes of weights held (both precisions' packed forms, biases, taps).
  std::size_t weightBytes() const;

private:
  struct Block {
    int stride;
    int channels;
    std::vector<float> depthwise;  // 9 x channels.
    std::vector<float> depthwiseBias;
    YamnetPackedWeights pointwise;     // float32 only.
    YamnetPackedInt8 pointwiseInt8;    // int8 only.
  };
  // out = max?(0, in x weights + bias) in the network's precision.
  void product(const float* in, int rows, const YamnetPackedWeights& w, const YamnetPackedInt8& w8,
               bool relu, float* out);

  const YamnetKernels& kernels_;
  const YamnetPrecision precision_;
  std::vector<float> conv_;  // 9 x 32, tap-major.
  std::vector<float> convBias_;
  std::vector<Block> blocks_;
  YamnetPackedWeights dense_;
  YamnetPackedInt8 denseInt8_;
  int pooledChannels_ = 0;
  // Sizes the batch buffers for `count` windows.
  void reserveBatch(int count);

  std::size_t firstBatched_ = 0;  // Index of the first block whose pointwise product is batched.
  std::size_t batchSlot_ = 0;     // Floats of one window's activations in the batched layers, at most.
  std::size_t batchCodes_ = 0;    // Codes of one window in the batched layers, at most.
  int batchRows_ = 0;             // Rows of one window in the batched layers, at most.
  std::vector<float> a_, b_;  // Ping-pong activations of one window, sized for the largest layer.
  std::vector<float> batchA_, batchB_;  // The same for the batched layers, one slot a window.
  std::vector<int16_t> codes_;     // Integer activations of the current product.
  std::vector<float> rowScales_;   // One per row of codes_.
};

}  // namespace tolly
