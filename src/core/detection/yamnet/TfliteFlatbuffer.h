#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tolly {

// A TensorFlow Lite model file that could not be read: too short, not a
// model, or with a table or vector pointing outside the file. what() is a
// short user-facing reason ("tensor 12: shape vector runs past the end of the
// file").
class TfliteFormatError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class TfliteTensorType : int8_t {
  float32 = 0,
  float16 = 1,
  int32 = 2,
  uint8 = 3,
  int64 = 4,
  string = 5,
  boolean = 6,
  int16 = 7,
  complex64 = 8,
  int8 = 9,
};

// Builtin operator codes this project reads; other codes pass through as
// plain numbers.
namespace tflite_op {
inline constexpr int32_t conv2d = 3;
inline constexpr int32_t depthwiseConv2d = 4;
inline constexpr int32_t fullyConnected = 9;
inline constexpr int32_t logistic = 14;
inline constexpr int32_t mul = 18;
inline constexpr int32_t reshape = 22;
inline constexpr int32_t pad = 34;
inline constexpr int32_t gather = 36;
inline constexpr int32_t mean = 40;
inline constexpr int32_t log = 73;
inline constexpr int32_t complexAbs = 135;
inline constexpr int32_t rfft2d = 131;
}  // namespace tflite_op

enum class TflitePadding : int8_t { same = 0, valid = 1 };
enum class TfliteActivation : int8_t { none = 0, relu = 1, reluN1To1 = 2, relu6 = 3, tanh = 4 };

struct TfliteConv2DOptions {
  TflitePadding padding = TflitePadding::same;
  int32_t strideW = 0, strideH = 0;
  TfliteActivation activation = TfliteActivation::none;
  int32_t dilationW = 1, dilationH = 1;
};
struct TfliteDepthwiseConv2DOptions {
  TflitePadding padding = TflitePadding::same;
  int32_t strideW = 0, strideH = 0;
  int32_t depthMultiplier = 0;
  TfliteActivation activation = TfliteActivation::none;
  int32_t dilationW = 1, dilationH = 1;
};
struct TfliteFullyConnectedOptions {
  TfliteActivation activation = TfliteActivation::none;
  int8_t weightsFormat = 0;
  bool keepNumDims = false;
  bool asymmetricQuantizeInputs = false;
};
struct TfliteReshapeOptions {
  std::vector<int32_t> newShape;
};
struct TfliteGatherOptions {
  int32_t axis = 0;
  int32_t batchDims = 0;
};
struct TfliteMulOptions {
  TfliteActivation activation = TfliteActivation::none;
};
struct TfliteReducerOptions {
  bool keepDims = false;
};
// Options of kinds without fields (pad, rfft2d, ...) or not read here are
// std::monostate.
using TfliteOptions =
    std::variant<std::monostate, TfliteConv2DOptions, TfliteDepthwiseConv2DOptions,
                 TfliteFullyConnectedOptions, TfliteReshapeOptions, TfliteGatherOptions,
                 TfliteMulOptions, TfliteReducerOptions>;

struct TfliteQuantization {
  std::vector<float> scale;
  std::vector<int64_t> zeroPoint;
  int32_t quantizedDimension = 0;
};

struct TfliteTensor {
  std::vector<int32_t> shape;
  TfliteTensorType type = TfliteTensorType::float32;
  uint32_t buffer = 0;  // Index into buffers(); 0 is the empty buffer.
  std::string name;
  std::optional<TfliteQuantization> quantization;  // Absent when the file has no scales.
};

struct TfliteOperatorCode {
  // The newer 32-bit field and the older 8-bit one; files carry the larger of
  // the two (the 8-bit field saturates at 127 for newer operators).
  int32_t builtinCode = 0;
  int8_t deprecatedBuiltinCode = 0;
  int32_t version = 1;
  std::string customCode;
  int32_t code() const { return builtinCode > deprecatedBuiltinCode ? builtinCode : deprecatedBuiltinCode; }
};

struct TfliteOperator {
  uint32_t opcodeIndex = 0;
  std::vector<int32_t> inputs;   // Tensor indexes; -1 marks an omitted optional input.
  std::vector<int32_t> outputs;
  TfliteOptions options;
};

struct TfliteSubGraph {
  std::vector<TfliteTensor> tensors;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  std::vector<TfliteOperator> operators;
  std::string name;
};

// A parsed TensorFlow Lite model file. parse() reads every table it keeps and
// checks every offset, length and index against the file, so the values here
// are safe to use without further bounds checks (tensor, buffer and opcode
// indexes are in range). Buffer contents stay in the file bytes this object
// owns. Immutable after parse(); any thread may read it.
class TfliteFlatbuffer {
public:
  // Throws TfliteFormatError on anything that is not a well-formed model.
  static TfliteFlatbuffer parse(std::vector<uint8_t> bytes);

  uint32_t version() const { return version_; }
  const std::vector<TfliteOperatorCode>& operatorCodes() const { return operatorCodes_; }
  const std::vector<TfliteSubGraph>& subgraphs() const { return subgraphs_; }
  std::size_t bufferCount() const { return buffers_.size(); }
  // Bytes of buffer `index` (empty when the buffer holds none). Requires
  // index < bufferCount().
  std::span<const uint8_t> buffer(uint32_t index) const;

private:
  struct Region {
    std::size_t offset = 0, size = 0;
  };
  friend class TfliteFlatbufferParser;

  std::vector<uint8_t> bytes_;
  uint32_t version_ = 0;
  std::vector<TfliteOperatorCode> operatorCodes_;
  std::vector<TfliteSubGraph> subgraphs_;
  std::vector<Region> buffers_;
};

}  // namespace tolly
