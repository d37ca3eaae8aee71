/*
 * Evaluates the first subgraph of a parsed TensorFlow Lite model in float, keeping one Value per
 * tensor. The constructor fills the Values of tensors that have buffer data; run places the
 * samples in the input tensor, runs every operator in file order, each overwriting its output
 * tensor's Value from Values already set, and copies out the output tensor. Operators must
 * therefore come in an order where each input is computed before use, and Values left from one run
 * are overwritten by the next.
 */
#include "support/YamnetReference.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

namespace tolly::test {

namespace {

// Product of the dimensions; an empty shape counts as one element.
std::size_t elements(const std::vector<int32_t>& shape) {
  std::size_t n = 1;
  for (int32_t d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

float activate(float v, TfliteActivation a) {
  if (a == TfliteActivation::relu) return v > 0 ? v : 0;
  if (a != TfliteActivation::none) throw std::runtime_error("reference: unsupported activation");
  return v;
}

// Plain in-place radix-2 FFT.
void fft(std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  // Reorders x into bit-reversed index order, j tracking i reversed: for n = 8, i = 1 gives j = 4
  // and i = 3 gives j = 6, and each pair swaps once because only i < j swaps. n must be a power of
  // two.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  // Butterflies over blocks of 2, 4, ..., n with twiddle e^(-2 pi i k / len): a forward, unscaled
  // transform.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(len);
    for (std::size_t i = 0; i < n; i += len)
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w = std::polar(1.0, angle * static_cast<double>(k));
        const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
      }
  }
}

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

YamnetReference::YamnetReference(const std::string& modelPath)
    : model_(TfliteFlatbuffer::parse(readAll(modelPath))) {
  const TfliteSubGraph& g = model_.subgraphs()[0];
  values_.resize(g.tensors.size());
  isConstant_.resize(g.tensors.size());
  for (std::size_t i = 0; i < g.tensors.size(); ++i) {
    // Tensors with no buffer data stay empty here; run fills them.
    if (model_.buffer(g.tensors[i].buffer).empty()) continue;
    values_[i] = constant(static_cast<int32_t>(i));
    isConstant_[i] = true;
  }
}

YamnetReference::Value YamnetReference::constant(int32_t index) const {
  const TfliteTensor& t = model_.subgraphs()[0].tensors[index];
  const auto bytes = model_.buffer(t.buffer);
  Value v{t.shape, std::vector<float>(elements(t.shape))};
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    if (t.type == TfliteTensorType::float32) {
      std::memcpy(&v.data[i], bytes.data() + 4 * i, 4);
    } else if (t.type == TfliteTensorType::int32) {
      int32_t x;
      std::memcpy(&x, bytes.data() + 4 * i, 4);
      v.data[i] = static_cast<float>(x);
    } else if (t.type == TfliteTensorType::int8) {
      const TfliteQuantization& q = t.quantization.value();
      // Index of element i along the quantised dimension.
      std::size_t stride = 1;
      // stride is the element count of the dimensions after the quantised one: for shape [32, 3,
      // 3, 16] quantised on dimension 0, stride is 144 and element 300 falls in channel 2.
      for (std::size_t d = q.quantizedDimension + 1; d < t.shape.size(); ++d) stride *= t.shape[d];
      const std::size_t channel = q.scale.size() == 1 ? 0 : (i / stride) % t.shape[q.quantizedDimension];
      const float zero = q.zeroPoint.empty() ? 0.0f : static_cast<float>(q.zeroPoint[channel]);
      // Dequantised as scale x (code - zero point); with scale 0.01 and zero point 0, the code -10
      // gives -0.1.
      v.data[i] = q.scale[channel] * (static_cast<float>(static_cast<int8_t>(bytes[i])) - zero);
    } else {
      throw std::runtime_error("reference: unsupported constant type of " + t.name);
    }
  }
  return v;
}

std::vector<float> YamnetReference::run(const std::vector<float>& samples) {
  const TfliteSubGraph& g = model_.subgraphs()[0];
  // The samples are stored with the input tensor's declared shape, whatever their count.
  values_[g.inputs[0]] = {g.tensors[g.inputs[0]].shape, samples};
  for (const TfliteOperator& op : g.operators) runOperator(op);
  return values_[g.outputs[0]].data;
}

void YamnetReference::runOperator(const TfliteOperator& op) {
  const TfliteSubGraph& g = model_.subgraphs()[0];
  const int32_t code = model_.operatorCodes()[op.opcodeIndex].code();
  const Value& in = values_[op.inputs[0]];
  // Output sizes come from the tensor's shape in the file, not from the inputs; complex64 outputs
  // get two floats per element.
  Value out{g.tensors[op.outputs[0]].shape, {}};
  out.data.resize(elements(out.shape) * (g.tensors[op.outputs[0]].type == TfliteTensorType::complex64 ? 2 : 1));
  auto arg = [&](std::size_t i) -> const Value& { return values_[op.inputs[i]]; };

  switch (code) {
    case tflite_op::reshape:
      out.data = in.data;
      break;
    // row is the size of one slice along axis 0: for input [4, 3] and indices [2, 0], out holds
    // in[6..8] then in[0..2].
    case tflite_op::gather: {
      // Axis 0: out[i, rest] = in[indices[i], rest].
      const std::size_t row = elements(in.shape) / in.shape[0];
      const Value& indices = arg(1);
      for (std::size_t i = 0; i < indices.data.size(); ++i)
        for (std::size_t r = 0; r < row; ++r)
          out.data[i * row + r] = in.data[static_cast<std::size_t>(indices.data[i]) * row + r];
      break;
    }
    case tflite_op::mul: {
      const Value& b = arg(1);  // Broadcast over the leading dimensions.
      // Indices wrap modulo each operand's size, repeating the shorter one: with a [2, 3] input
      // and a 3-element b, i = 4 uses b[1].
      for (std::size_t i = 0; i < out.data.size(); ++i)
        out.data[i] = in.data[i % in.data.size()] * b.data[i % b.data.size()];
      break;
    }
    case tflite_op::pad: {
      const Value& p = arg(1);  // Rank 2: [[top, bottom], [left, right]].
      const int rows = in.shape[0], cols = in.shape[1], outCols = out.shape[1];
      // p.data[2] is left because the pairs are flattened row by row; cells not written keep the
      // zeros from resize, which form the padding.
      const int top = static_cast<int>(p.data[0]), left = static_cast<int>(p.data[2]);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) out.data[(r + top) * outCols + c + left] = in.data[r * cols + c];
      break;
    }
    case tflite_op::rfft2d: {
      // The inner of the two transformed dimensions has length 1 here, so the
      // 2-D transform is a 1-D one per row.
      const int n = in.shape.back();
      // arg(1) holds the two FFT lengths; the first must be 1, and so must the second-last input
      // dimension.
      if (arg(1).data[0] != 1 || in.shape[in.shape.size() - 2] != 1)
        throw std::runtime_error("reference: only [1, n] real FFTs");
      // A real input of length n gives n / 2 + 1 bins, 257 for n = 512, each stored as real then
      // imaginary.
      const std::size_t rows = elements(in.shape) / n, bins = n / 2 + 1;
      std::vector<std::complex<double>> x(n);
      for (std::size_t r = 0; r < rows; ++r) {
        for (int i = 0; i < n; ++i) x[i] = in.data[r * n + i];
        fft(x);
        for (std::size_t k = 0; k < bins; ++k) {
          out.data[2 * (r * bins + k)] = static_cast<float>(x[k].real());
          out.data[2 * (r * bins + k) + 1] = static_cast<float>(x[k].imag());
        }
      }
      break;
    }
    case tflite_op::complexAbs:
      for (std::size_t i = 0; i < out.data.size(); ++i)
        out.data[i] = std::hypot(in.data[2 * i], in.data[2 * i + 1]);
      break;
    case tflite_op::log:
      for (std::size_t i = 0; i < out.data.size(); ++i) out.data[i] = std::log(in.data[i]);
      break;
    case tflite_op::logistic:
      for (std::size_t i = 0; i < out.data.size(); ++i) out.data[i] = 1.0f / (1.0f + std::exp(-in.data[i]));
      break;
    case tflite_op::fullyConnected: {
      const auto& o = std::get<TfliteFullyConnectedOptions>(op.options);
      const Value &w = arg(1), &bias = arg(2);
      // Weights are [outputs, depth] and every depth consecutive inputs form one row: 1024 inputs
      // against [521, 1024] weights give one row of 521 results.
      const std::size_t outputs = w.shape[0], depth = w.shape[1], rows = in.data.size() / depth;
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t n = 0; n < outputs; ++n) {
          float sum = bias.data[n];
          for (std::size_t k = 0; k < depth; ++k) sum += in.data[r * depth + k] * w.data[n * depth + k];
          out.data[r * outputs + n] = activate(sum, o.activation);
        }
      break;
    }
    case tflite_op::conv2d:
    case tflite_op::depthwiseConv2d: {
      // NHWC, batch 1, TensorFlow SAME padding (any odd pixel after).
      const bool depthwise = code == tflite_op::depthwiseConv2d;
      int stride;
      TfliteActivation act;
      if (depthwise) {
        const auto& o = std::get<TfliteDepthwiseConv2DOptions>(op.options);
        if (o.padding != TflitePadding::same || o.depthMultiplier != 1) throw std::runtime_error("reference: dw");
        stride = o.strideH;
        act = o.activation;
      } else {
        const auto& o = std::get<TfliteConv2DOptions>(op.options);
        if (o.padding != TflitePadding::same) throw std::runtime_error("reference: conv");
        stride = o.strideH;
        act = o.activation;
      }
      const Value &w = arg(1), &bias = arg(2);
      const int h = in.shape[1], wd = in.shape[2], c = in.shape[3];
      const int oh = out.shape[1], ow = out.shape[2], oc = out.shape[3];
      const int kh = w.shape[1], kw = w.shape[2];
      // SAME padding puts the smaller half before: h = 96, stride 2, 3 taps and 48 output rows
      // need 47 x 2 + 3 - 96 = 1 pixel, so top is 0 and the extra row goes at the bottom.
      const int top = std::max((oh - 1) * stride + kh - h, 0) / 2;
      const int left = std::max((ow - 1) * stride + kw - wd, 0) / 2;
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
          for (int o = 0; o < oc; ++o) {
            float sum = bias.data[o];
            for (int ky = 0; ky < kh; ++ky)
              for (int kx = 0; kx < kw; ++kx) {
                const int iy = y * stride - top + ky, ix = x * stride - left + kx;
                // Taps outside the image are skipped, which is zero padding.
                if (iy < 0 || iy >= h || ix < 0 || ix >= wd) continue;
                const float* pixel = &in.data[(static_cast<std::size_t>(iy) * wd + ix) * c];
                if (depthwise) {
                  // Depthwise weights are indexed as [1, kh, kw, channels], one filter per
                  // channel; ordinary ones below as [outputs, kh, kw, inputs].
                  sum += pixel[o] * w.data[(ky * kw + kx) * oc + o];
                } else {
                  for (int i = 0; i < c; ++i) sum += pixel[i] * w.data[((o * kh + ky) * kw + kx) * c + i];
                }
              }
            out.data[(static_cast<std::size_t>(y) * ow + x) * oc + o] = activate(sum, act);
          }
      break;
    }
    case tflite_op::mean: {
      // Over height and width of a [1, h, w, c] tensor.
      const Value& axes = arg(1);
      // The axes constant was converted to floats at construction, hence the float comparison.
      if (axes.data != std::vector<float>{1, 2}) throw std::runtime_error("reference: mean axes");
      const std::size_t c = in.shape[3], pixels = in.data.size() / c;
      for (std::size_t o = 0; o < c; ++o) {
        float sum = 0;
        for (std::size_t p = 0; p < pixels; ++p) sum += in.data[p * c + o];
        out.data[o] = sum / static_cast<float>(pixels);
      }
      break;
    }
    default:
      throw std::runtime_error("reference: unsupported operator " + std::to_string(code));
  }
  // Moved in only after computing, since `in` and `arg` refer into values_ and must stay valid
  // until now.
  values_[op.outputs[0]] = std::move(out);
}

}  // namespace tolly::test
