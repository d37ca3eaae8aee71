#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/detection/yamnet/TfliteFlatbuffer.h"

namespace tolly::test {

// A straightforward float evaluation of a TensorFlow Lite file's graph, one
// plain loop nest per operator, written independently of the optimised
// classifier to check it and to measure against it. Reads the operators in
// file order and the constants straight from the file's tensors (8-bit
// weights dequantised with their scales once at construction). Supports the
// operator kinds of the YAMNet graph only. One caller at a time.
class YamnetReference {
public:
  explicit YamnetReference(const std::string& modelPath);

  // samples: the graph input (15,600 floats). Returns the graph output.
  std::vector<float> run(const std::vector<float>& samples);

private:
  struct Value {
    std::vector<int32_t> shape;
    std::vector<float> data;  // complex64 tensors hold interleaved pairs.
  };

  Value constant(int32_t index) const;
  void runOperator(const TfliteOperator& op);

  TfliteFlatbuffer model_;
  std::vector<Value> values_;    // One per tensor; constants filled at construction.
  std::vector<bool> isConstant_;
};

}  // namespace tolly::test
