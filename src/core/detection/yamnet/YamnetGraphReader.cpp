/*
 * Checks that a parsed TFLite model is exactly the YAMNet graph and copies out its constants.
 * read() checks the single input and output, the operator count and the front-end operator codes,
 * and that the operators form one chain. It then walks the operators by position: front end, first
 * convolution, 13 depthwise/pointwise blocks, then pooling and the dense layer, pulling weights
 * out through constant() and int8Matrix(). Every mismatch goes through fail() as a
 * YamnetGraphError. The returned int8 matrices point into the model's buffers, so the model must
 * outlive the graph.
 */
#include "core/detection/yamnet/YamnetGraphReader.h"

#include <cmath>
#include <cstring>

#include "core/detection/yamnet/YamnetFrontEnd.h"
#include "core/detection/yamnet/YamnetModel.h"

namespace tolly {

namespace {
// Marked noreturn, so callers can go on using a pointer right after the check that would have
// failed.
[[noreturn]] void fail(const std::string& why) { throw YamnetGraphError(why); }
}  // namespace

// The reader only ever looks at subgraph 0; at() throws std::out_of_range if the model has none.
YamnetGraphReader::YamnetGraphReader(const TfliteFlatbuffer& model)
    : model_(model), graph_(model.subgraphs().at(0)) {}

YamnetGraph YamnetGraphReader::read() const {
  YamnetGraph out;
  std::vector<float>& window = out.window;
  std::vector<float>& mel = out.mel;
  std::vector<float>& melBias = out.melBias;
  YamnetWeights& w = out.weights;
  namespace op = tflite_op;
  // The 14 front-end operators in the exact order they must appear, starting at operator 0.
  const std::vector<int32_t> frontEnd{op::reshape,    op::gather,         op::reshape, op::mul,
                                      op::pad,        op::reshape,        op::rfft2d,  op::reshape,
                                      op::complexAbs, op::fullyConnected, op::log,     op::reshape,
                                      op::gather,     op::reshape};
  if (graph_.inputs.size() != 1 || !is(graph_.inputs[0], TfliteTensorType::float32, {YamnetModel::sampleCount}))
    fail("its input is not 15600 float samples");
  if (graph_.outputs.size() != 1 ||
      !is(graph_.outputs[0], TfliteTensorType::float32, {1, YamnetModel::classCount}))
    fail("its output is not 521 float scores");
  const std::size_t blockCount = 13;
  // 14 front-end operators, 1 first convolution, 2 per block and 3 at the end: 14 + 1 + 26 + 3 =
  // 44.
  const std::size_t opCount = frontEnd.size() + 1 + 2 * blockCount + 3;
  if (graph_.operators.size() != opCount)
    fail("it has " + std::to_string(graph_.operators.size()) + " operators instead of " +
         std::to_string(opCount));
  // Only the front-end codes are checked here; the rest are checked by expectOp() in their own
  // sections below.
  for (std::size_t i = 0; i < frontEnd.size(); ++i) expectOp(i, frontEnd[i]);

  // The operators form one chain from the input to the output.
  int32_t previous = graph_.inputs[0];
  // This loop also proves that every operator has exactly one output, which output() relies on
  // when it reads outputs[0] without a check.
  for (std::size_t i = 0; i < graph_.operators.size(); ++i) {
    const TfliteOperator& op = graph_.operators[i];
    if (op.inputs.empty() || op.inputs[0] != previous || op.outputs.size() != 1)
      fail("operator " + std::to_string(i) + " does not follow the previous one");
    previous = op.outputs[0];
  }
  if (previous != graph_.outputs[0]) fail("its last operator does not produce the output");

  // Framing: 80-sample chunks, frame f = chunks 2f ... 2f+4 (hop 160, length 400).
  expectShape(output(0), {195, 80});
  // These are the gather indices of operator 1. For example, frame 1 must list chunks 2 to 6,
  // which are samples 160 to 559.
  const std::vector<float> frames = constant(input(1, 1), {96, 5});
  for (int f = 0; f < 96; ++f)
    for (int j = 0; j < 5; ++j)
      if (frames[f * 5 + j] != static_cast<float>(2 * f + j)) fail("its framing is not hop 160, length 400");
  window = constant(input(3, 1), {YamnetFrontEnd::frameLength});
  // The pad amounts are {0,0} for the frame axis and {0,112} for samples, so 400 + 112 = 512.
  if (constant(input(4, 1), {2, 2}) != std::vector<float>{0, 0, 0, 112}) fail("its frames are not padded to 512");
  // Operator 6 is the rfft2d; its second input is the FFT length, {1, 512}.
  if (constant(input(6, 1), {2}) != std::vector<float>{1, 512}) fail("its FFT is not 512 points");
  expectShape(output(8), {96, YamnetFrontEnd::binCount});
  mel = constant(input(9, 1), {YamnetFrontEnd::bandCount, YamnetFrontEnd::binCount});
  melBias = constant(input(9, 2), {YamnetFrontEnd::bandCount});
  // The mel matrix and its bias are the weights of the dense operator 9, so the bias is added
  // before operator 10 takes the logarithm.
  fullyConnected(9, TfliteActivation::none);
  // Operators 11 to 13 split the 96 frames into two halves of 48. The gather with {0, 1} keeps the
  // halves in order, and the result is reshaped into one 96x64 image.
  expectShape(output(11), {2, 48, 64});
  if (constant(input(12, 1), {1, 2}) != std::vector<float>{0, 1}) fail("its patch is not the frames in order");
  expectShape(output(13), {1, 96, 64, 1});

  // at is 14, the first operator after the front end.
  std::size_t at = frontEnd.size();
  expectOp(at, op::conv2d);
  conv(at, 2);
  w.conv = constant(input(at, 1), {32, 3, 3, 1});
  w.convBias = constant(input(at, 2), {32});
  int channels = 32;
  for (std::size_t b = 0; b < blockCount; ++b) {
    // For block b, the depthwise operator is at 15 + 2b and its pointwise operator follows it.
    const std::size_t dw = at + 1 + 2 * b, pw = dw + 1;
    expectOp(dw, op::depthwiseConv2d);
    expectOp(pw, op::conv2d);
    YamnetWeights::Block block;
    block.inputs = channels;
    // Each block takes the stride read from the file (1 or 2) rather than a fixed one.
    block.stride = depthwise(dw);
    block.depthwise = constant(input(dw, 1), {1, 3, 3, channels});
    block.depthwiseBias = constant(input(dw, 2), {channels});
    conv(pw, 1);
    const std::vector<int32_t>& shape = tensor(input(pw, 1)).shape;
    // The first dimension is the block's output channel count. The code only takes a positive
    // multiple of 32 no larger than 4096.
    if (shape.size() != 4 || shape[0] <= 0 || shape[0] > 4096 || shape[0] % 32 != 0)
      fail("operator " + std::to_string(pw) + " has an unexpected weight shape");
    block.outputs = shape[0];
    // int8Matrix also requires the input count (channels) to be a multiple of 16 and at most 4096.
    block.pointwise = int8Matrix(input(pw, 1), {block.outputs, 1, 1, channels});
    block.pointwiseBias = constant(input(pw, 2), {block.outputs});
    // This block's output count becomes the next block's input count, and is the width the pooling
    // and dense layer are checked against.
    channels = block.outputs;
    w.blocks.push_back(std::move(block));
  }
  // tail is 14 + 1 + 26 = 41, so operators 41 to 43 end the list, matching opCount.
  const std::size_t tail = at + 1 + 2 * blockCount;
  expectOp(tail, op::mean);
  expectOp(tail + 1, op::fullyConnected);
  expectOp(tail + 2, op::logistic);
  // The mean reduces axes 1 and 2, time and bands, leaving one value per channel.
  if (constant(input(tail, 1), {2}) != std::vector<float>{1, 2}) fail("its pooling is not over time and bands");
  expectShape(output(tail), {1, channels});
  w.dense = int8Matrix(input(tail + 1, 1), {YamnetModel::classCount, channels});
  w.denseBias = constant(input(tail + 1, 2), {YamnetModel::classCount});
  // No activation is allowed here because the logistic is a separate operator; that operator's
  // options are not checked.
  fullyConnected(tail + 1, TfliteActivation::none);
  return out;
}


const TfliteTensor& YamnetGraphReader::tensor(int32_t index) const { return graph_.tensors[index]; }

int32_t YamnetGraphReader::input(std::size_t op, std::size_t slot) const {
  const TfliteOperator& o = graph_.operators[op];
  // A negative index, meaning the slot holds no tensor, is refused in the same way as a missing
  // slot.
  if (slot >= o.inputs.size() || o.inputs[slot] < 0)
    fail("operator " + std::to_string(op) + " lacks input " + std::to_string(slot));
  return o.inputs[slot];
}
int32_t YamnetGraphReader::output(std::size_t op) const { return graph_.operators[op].outputs[0]; }

// The shapes must match exactly, rank included, so {521} does not match {1, 521}.
bool YamnetGraphReader::is(int32_t index, TfliteTensorType type, const std::vector<int32_t>& shape) const {
  return tensor(index).type == type && tensor(index).shape == shape;
}
void YamnetGraphReader::expectShape(int32_t index, const std::vector<int32_t>& shape) const {
  if (tensor(index).shape != shape) fail("tensor \"" + tensor(index).name + "\" has an unexpected shape");
}
void YamnetGraphReader::expectOp(std::size_t i, int32_t code) const {
  // opcodeIndex selects an entry of the model's operator-code table; the comparison uses that
  // entry's code.
  const int32_t actual = model_.operatorCodes()[graph_.operators[i].opcodeIndex].code();
  if (actual != code)
    fail("operator " + std::to_string(i) + " has code " + std::to_string(actual) + " instead of " +
         std::to_string(code));
}

void YamnetGraphReader::conv(std::size_t op, int stride) const {
  auto* o = std::get_if<TfliteConv2DOptions>(&graph_.operators[op].options);
  // The convolution must use SAME padding, the given stride on both axes, no dilation, and a fused
  // ReLU.
  if (!o || o->padding != TflitePadding::same || o->strideW != stride || o->strideH != stride ||
      o->dilationW != 1 || o->dilationH != 1 || o->activation != TfliteActivation::relu)
    fail("operator " + std::to_string(op) + " is not the expected convolution");
}
int YamnetGraphReader::depthwise(std::size_t op) const {
  auto* o = std::get_if<TfliteDepthwiseConv2DOptions>(&graph_.operators[op].options);
  // The depthwise convolution must have a square stride of 1 or 2, a depth multiplier of 1, no
  // dilation and a fused ReLU.
  if (!o || o->padding != TflitePadding::same || o->strideW != o->strideH ||
      (o->strideW != 1 && o->strideW != 2) || o->depthMultiplier != 1 || o->dilationW != 1 ||
      o->dilationH != 1 || o->activation != TfliteActivation::relu)
    fail("operator " + std::to_string(op) + " is not the expected depthwise convolution");
  return o->strideW;
}
void YamnetGraphReader::fullyConnected(std::size_t op, TfliteActivation activation) const {
  auto* o = std::get_if<TfliteFullyConnectedOptions>(&graph_.operators[op].options);
  // Only the default weights format is accepted, and only with keepNumDims off.
  if (!o || o->activation != activation || o->weightsFormat != 0 || o->keepNumDims)
    fail("operator " + std::to_string(op) + " is not the expected dense layer");
}

// The 8-bit kernels take symmetric weights (zero point 0) with one scale per
// output channel (or one for the whole tensor, repeated); anything else is
// refused rather than run at a precision nobody checked.
YamnetInt8Matrix YamnetGraphReader::int8Matrix(int32_t index, const std::vector<int32_t>& shape) const {
  const TfliteTensor& t = tensor(index);
  const std::string label = "tensor \"" + t.name + "\"";
  if (t.shape != shape) fail(label + " has an unexpected shape");
  if (t.type != TfliteTensorType::int8) fail(label + " does not hold 8-bit weights");
  YamnetInt8Matrix m;
  m.outputs = shape[0];
  m.inputs = 1;
  // inputs is the product of every dimension after the first; for example, {256,1,1,128} gives
  // 128.
  for (std::size_t d = 1; d < shape.size(); ++d) m.inputs *= shape[d];
  // The kernels take whole vectors of 16 inputs and exact sums of up to 4096.
  if (m.inputs % 16 != 0 || m.inputs > 4096) fail(label + " has an unsupported number of inputs");
  const std::span<const uint8_t> data = model_.buffer(t.buffer);
  const std::size_t count = static_cast<std::size_t>(m.outputs) * static_cast<std::size_t>(m.inputs);
  if (data.size() != count) fail(label + " has the wrong amount of data");
  if (!t.quantization) fail(label + " has no quantisation scales");
  const TfliteQuantization& q = *t.quantization;
  const auto outputs = static_cast<std::size_t>(m.outputs);
  // Either one scale for the whole tensor, or one per output, quantised along dimension 0.
  if (q.scale.size() != 1 && (q.scale.size() != outputs || q.quantizedDimension != 0))
    fail(label + " is not quantised per output channel");
  for (int64_t zero : q.zeroPoint)
    if (zero != 0) fail(label + " has a nonzero zero point; only symmetric 8-bit weights are supported");
  // An empty zero-point list counts as all zeros.
  if (!q.zeroPoint.empty() && q.zeroPoint.size() != q.scale.size())
    fail(label + " has the wrong number of zero points");
  m.scales.resize(outputs);
  for (std::size_t n = 0; n < outputs; ++n) {
    // A single per-tensor scale is copied to every output, so the kernels always see one scale per
    // output.
    m.scales[n] = q.scale.size() == 1 ? q.scale[0] : q.scale[n];
    if (!std::isfinite(m.scales[n]) || m.scales[n] < 0)
      fail(label + " has a scale that is negative or not a finite number");
  }
  // The values are not copied; they point into the model's buffer.
  m.values = {reinterpret_cast<const int8_t*>(data.data()), count};
  return m;
}

// A constant tensor as float values: float32 as is, int32 converted, int8
// dequantised with its per-tensor or per-channel scales.
std::vector<float> YamnetGraphReader::constant(int32_t index, const std::vector<int32_t>& shape) const {
  const TfliteTensor& t = tensor(index);
  const std::string label = "tensor \"" + t.name + "\"";
  if (t.shape != shape) fail(label + " has an unexpected shape");
  std::size_t count = 1;
  for (int32_t d : shape) count *= static_cast<std::size_t>(d);
  const std::span<const uint8_t> data = model_.buffer(t.buffer);
  std::vector<float> out(count);
  switch (t.type) {
    case TfliteTensorType::float32:
    case TfliteTensorType::int32: {
      // Both float32 and int32 take 4 bytes per element.
      if (data.size() != count * 4) fail(label + " has the wrong amount of data");
      for (std::size_t i = 0; i < count; ++i) {
        if (t.type == TfliteTensorType::float32) {
          // memcpy reads each value from buffer bytes that may not be aligned for float or int32.
          std::memcpy(&out[i], data.data() + 4 * i, 4);
        } else {
          int32_t v;
          std::memcpy(&v, data.data() + 4 * i, 4);
          out[i] = static_cast<float>(v);
        }
      }
      break;
    }
    case TfliteTensorType::int8: {
      if (data.size() != count) fail(label + " has the wrong amount of data");
      if (!t.quantization) fail(label + " has no quantisation scales");
      const TfliteQuantization& q = *t.quantization;
      const int dim = q.quantizedDimension;
      // The quantised dimension must lie within the rank of the expected shape.
      if (dim < 0 || static_cast<std::size_t>(dim) >= shape.size()) fail(label + " has a bad quantised dimension");
      const std::size_t channels = static_cast<std::size_t>(shape[dim]);
      if (q.scale.size() != 1 && q.scale.size() != channels) fail(label + " has the wrong number of scales");
      if (!q.zeroPoint.empty() && q.zeroPoint.size() != q.scale.size())
        fail(label + " has the wrong number of zero points");
      std::size_t inner = 1;
      // inner is the number of elements per step of the quantised dimension. For {1,3,3,32} with
      // dimension 3, inner is 1 and c = i % 32. For {32,3,3,1} with dimension 0, inner is 9 and c
      // = (i / 9) % 32.
      for (std::size_t d = dim + 1; d < shape.size(); ++d) inner *= static_cast<std::size_t>(shape[d]);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t c = q.scale.size() == 1 ? 0 : (i / inner) % channels;
        const int64_t zero = q.zeroPoint.empty() ? 0 : q.zeroPoint[c];
        // The stored byte is read as signed, its zero point is subtracted, and the result is
        // multiplied by its channel's scale.
        out[i] = q.scale[c] * static_cast<float>(static_cast<int8_t>(data[i]) - zero);
      }
      break;
    }
    default:
      // Any other type is refused; fail() does not return, so nothing falls through with out left
      // as zeros.
      fail(label + " has an unsupported type");
  }
  // This check runs for every type, so a converted or dequantised NaN or infinity is refused too.
  for (float v : out)
    if (!std::isfinite(v)) fail(label + " holds a value that is not a finite number");
  return out;
}

}  // namespace tolly
