#pragma once

#include <array>
#include <vector>

#include "core/detection/yamnet/YamnetKernels.h"

namespace tolly {

// Float weights of the YAMNet backbone, batch norm folded in, as read from the
// model file. Row-major in the file's own orders.
struct YamnetWeights {
  // One depthwise 3x3 + pointwise 1x1 pair, both followed by ReLU.
  struct Block {
    int stride = 1;
    int inputs = 0;
    int outputs = 0;
    std::vector<float> depthwise;      // 3 x 3 x inputs.
    std::vector<float> depthwiseBias;  // inputs.
    std::vector<float> pointwise;      // outputs x inputs.
    std::vector<float> pointwiseBias;  // outputs.
  };
  std::vector<float> conv;      // 32 x 3 x 3 (stride 2, one input channel).
  std::vector<float> convBias;  // 32.
  std::vector<Block> blocks;
  std::vector<float> dense;      // classCount x 1024.
  std::vector<float> denseBias;  // classCount.
};

// The YAMNet backbone on a 96 x 64 log-mel patch: a 3x3 convolution, 13
// depthwise/pointwise pairs, global average pool, dense layer, sigmoid. Weights
// are repacked once at construction for YamnetKernels. Owns scratch
// activations: one caller at a time.
class YamnetNetwork {
public:
  static constexpr int classCount = 521;

  explicit YamnetNetwork(const YamnetWeights& weights,
                         const YamnetKernels& kernels = YamnetKernels::best());

  // patch: 96 x 64 frame-major. Returns the sigmoid score of every class.
  std::array<float, classCount> run(const float* patch);

  const YamnetKernels& kernels() const { return kernels_; }

private:
  struct Block {
    int stride;
    int channels;
    std::vector<float> depthwise;  // 9 x channels.
    std::vector<float> depthwiseBias;
    YamnetPackedWeights pointwise;
  };

  const YamnetKernels& kernels_;
  std::vector<float> conv_;  // 9 x 32, tap-major.
  std::vector<float> convBias_;
  std::vector<Block> blocks_;
  YamnetPackedWeights dense_;
  std::vector<float> a_, b_;  // Ping-pong activations, sized for the largest layer.
};

}  // namespace tolly
