#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/detection/yamnet/TfliteFlatbuffer.h"
#include "core/detection/yamnet/YamnetNetwork.h"

namespace tolly {

// A model file that parses but is not the YAMNet graph; what() says which
// part differs ("operator 14 has code 4 instead of 3").
class YamnetGraphError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The constants of a YAMNet graph: float values, except the 8-bit weights of
// the 1x1 convolutions and the dense layer, kept as the file holds them.
struct YamnetGraph {
  std::vector<float> window;   // 400 values.
  std::vector<float> mel;      // 64 bands x 257 bins.
  std::vector<float> melBias;  // 64 values, added before the logarithm.
  YamnetWeights weights;
};

// Reads the constants of the one graph layout YAMNet files have, checking
// every operator kind, shape and option the classifier relies on, and that
// the operators form a single chain from the input to the output. The 1x1
// convolutions and the dense layer must have symmetric 8-bit weights with
// per-channel scales; other 8-bit weights are dequantised with their scales.
// Borrows the model for its lifetime, and the graph it reads borrows the
// model's 8-bit weights; read() throws YamnetGraphError.
class YamnetGraphReader {
public:
  explicit YamnetGraphReader(const TfliteFlatbuffer& model);

  YamnetGraph read() const;

private:
  const TfliteTensor& tensor(int32_t index) const;
  int32_t input(std::size_t op, std::size_t slot) const;
  int32_t output(std::size_t op) const;
  bool is(int32_t index, TfliteTensorType type, const std::vector<int32_t>& shape) const;
  void expectShape(int32_t index, const std::vector<int32_t>& shape) const;
  void expectOp(std::size_t i, int32_t code) const;
  void conv(std::size_t op, int stride) const;
  int depthwise(std::size_t op) const;  // Returns the stride.
  void fullyConnected(std::size_t op, TfliteActivation activation) const;
  // A constant tensor of exactly `shape` as float values.
  std::vector<float> constant(int32_t index, const std::vector<int32_t>& shape) const;
  // An int8 weight tensor of exactly `shape`, first dimension the outputs.
  YamnetInt8Matrix int8Matrix(int32_t index, const std::vector<int32_t>& shape) const;

  const TfliteFlatbuffer& model_;
  const TfliteSubGraph& graph_;
};

}  // namespace tolly
