/*
 * Reads a TensorFlow Lite flatbuffer into plain structs, checking every position against the file
 * before reading from it. TfliteFlatbuffer::parse hands the bytes to a parser and keeps buffer
 * contents as offsets into the file bytes the result owns. The parser walks the root table in a
 * fixed order: operator codes, then buffers, then subgraphs, because tensors are checked against
 * the buffer count and operators against the opcode count. Tables are found through their vtables,
 * and every vector also charges a shared byte budget that bounds total copying. Any failure throws
 * TfliteFormatError naming the item being read.
 */
#include "core/detection/yamnet/TfliteFlatbuffer.h"

#include <cstring>

namespace tolly {

namespace {

// Field slots of the tables read here, in schema order.
namespace model_field {
// Slots index the vtable, so a skipped number, like model slot 3 here, is a field never read.
constexpr int version = 0, operatorCodes = 1, subgraphs = 2, buffers = 4;
}
namespace opcode_field {
constexpr int deprecatedBuiltinCode = 0, customCode = 1, version = 2, builtinCode = 3;
}
namespace subgraph_field {
constexpr int tensors = 0, inputs = 1, outputs = 2, operators = 3, name = 4;
}
namespace tensor_field {
constexpr int shape = 0, type = 1, buffer = 2, name = 3, quantization = 4;
}
namespace quant_field {
constexpr int scale = 2, zeroPoint = 3, quantizedDimension = 6;
}
namespace operator_field {
constexpr int opcodeIndex = 0, inputs = 1, outputs = 2, optionsType = 3, options = 4;
}
namespace buffer_field {
constexpr int data = 0, offset = 1, size = 2;
}

// Union tags of BuiltinOptions for the option tables decoded here.
namespace options_tag {
// Compared with each operator's uint8 options-type field; any other tag leaves the options empty.
constexpr uint8_t conv2d = 1, depthwiseConv2d = 2, fullyConnected = 8, reshape = 17, mul = 21,
                  gather = 23, reducer = 27;
}

// Large enough for any real model, small enough that a corrupt length cannot
// make us allocate gigabytes before the bounds check catches it.
constexpr uint32_t maxElements = 1u << 24;

}  // namespace

// Bounds-checked access to the flatbuffer encoding: every read names what it
// was reading so a refusal says where the file is broken.
class TfliteFlatbufferParser {
public:
  // Holds only a view, so the caller keeps the bytes alive for as long as the parser is used.
  explicit TfliteFlatbufferParser(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // A table: its position and its vtable's field offsets.
  struct Table {
    // Position of the table itself, whose first four bytes hold a signed distance that is
    // subtracted to find its vtable.
    std::size_t pos = 0;
    // Position of the vtable, which starts with a uint16 size; field offsets follow from byte 4,
    // one uint16 per slot.
    std::size_t vtable = 0;
    // Vtable length in bytes; slots past it count as absent fields.
    uint16_t vtableSize = 0;
  };

  TfliteFlatbuffer parse(std::vector<uint8_t> owned) {
    // Eight bytes are the root offset plus the four-byte identifier at bytes 4 to 7.
    if (bytes_.size() < 8) fail("the file is too short to be a model");
    if (std::memcmp(bytes_.data() + 4, "TFL3", 4) != 0)
      fail("the file is not a TensorFlow Lite model (no TFL3 identifier)");
    TfliteFlatbuffer out;
    // The first uint32 is the root table's position, counted from the start of the file.
    Table root = tableAt(read<uint32_t>(0, "root offset"), "model");
    out.version_ = scalar<uint32_t>(root, model_field::version, 0, "model version");

    // Absent fields take the defaults passed here; for example, version is 1 when the file omits
    // it.
    forEachTable(root, model_field::operatorCodes, "operator code", [&](const Table& t) {
      TfliteOperatorCode c;
      c.deprecatedBuiltinCode = scalar<int8_t>(t, opcode_field::deprecatedBuiltinCode, 0, "operator code");
      c.customCode = string(t, opcode_field::customCode, "operator code custom name");
      c.version = scalar<int32_t>(t, opcode_field::version, 1, "operator code version");
      c.builtinCode = scalar<int32_t>(t, opcode_field::builtinCode, 0, "operator code");
      out.operatorCodes_.push_back(std::move(c));
    });

    // Each buffer becomes a Region of the file; one with neither inline data nor an offset stays
    // (0, 0) and reads as empty.
    forEachTable(root, model_field::buffers, "buffer", [&](const Table& t) {
      TfliteFlatbuffer::Region r;
      if (auto v = vector(t, buffer_field::data, 1, "buffer data")) {
        r = {v->first, v->second};
      } else {
        // Models past 2 GB keep data after the flatbuffer, addressed by offset and size.
        uint64_t offset = scalar<uint64_t>(t, buffer_field::offset, 0, "buffer offset");
        uint64_t size = scalar<uint64_t>(t, buffer_field::size, 0, "buffer size");
        // Offsets 0 and 1 also leave the region empty.
        if (offset > 1) {
          // The offset is compared first so that bytes_.size() - offset cannot wrap; offset 100
          // with size 50 in a 120-byte file fails because 50 > 20.
          if (offset > bytes_.size() || size > bytes_.size() - offset)
            fail("buffer " + std::to_string(out.buffers_.size()) + " runs past the end of the file");
          r = {static_cast<std::size_t>(offset), static_cast<std::size_t>(size)};
        }
      }
      out.buffers_.push_back(r);
    });

    forEachTable(root, model_field::subgraphs, "subgraph", [&](const Table& t) {
      out.subgraphs_.push_back(subgraph(t, out));
    });
    // A file with the identifier but an empty or absent subgraph vector is refused here.
    if (out.subgraphs_.empty()) fail("the model has no subgraph");
    // Moved in last, so a throw anywhere above just discards the bytes.
    out.bytes_ = std::move(owned);
    return out;
  }

private:
  // Every refusal leaves through this throw, so parse() never returns a partly read model.
  [[noreturn]] static void fail(const std::string& why) { throw TfliteFormatError(why); }

  void need(std::size_t pos, std::size_t size, const char* what) const {
    // Written as a subtraction so pos + size cannot overflow; pos equal to the size with size 0
    // passes as an empty read at the end.
    if (pos > bytes_.size() || size > bytes_.size() - pos)
      fail(std::string(what) + " runs past the end of the file");
  }

  template <typename T>
  T read(std::size_t pos, const char* what) const {
    need(pos, sizeof(T), what);
    T v;
    // memcpy allows unaligned positions, which any offset in the file may produce.
    std::memcpy(&v, bytes_.data() + pos, sizeof(T));
    return v;
  }

  Table tableAt(std::size_t pos, const char* what) const {
    Table t;
    t.pos = pos;
    // A signed read, because the vtable may lie on either side of the table.
    int64_t vt = static_cast<int64_t>(pos) - read<int32_t>(pos, what);
    if (vt < 0) fail(std::string(what) + " has a vtable before the start of the file");
    t.vtable = static_cast<std::size_t>(vt);
    t.vtableSize = read<uint16_t>(t.vtable, what);
    // Four bytes cover the two leading uint16 values; an odd size cannot hold whole uint16 slots.
    if (t.vtableSize < 4 || t.vtableSize % 2 != 0) fail(std::string(what) + " has a malformed vtable");
    // After this check, every slot below vtableSize lies inside the file.
    need(t.vtable, t.vtableSize, what);
    return t;
  }

  // Position of field `field` of table `t`, or 0 when absent.
  std::size_t fieldPos(const Table& t, int field, const char* what) const {
    // Field 0 sits at vtable byte 4 and field 3 at byte 10.
    std::size_t slot = 4 + 2 * static_cast<std::size_t>(field);
    if (slot + 2 > t.vtableSize) return 0;
    uint16_t off = read<uint16_t>(t.vtable + slot, what);
    // A present field's offset is nonzero, so its position is never 0, which leaves 0 free to mean
    // absent.
    return off == 0 ? 0 : t.pos + off;
  }

  template <typename T>
  T scalar(const Table& t, int field, T fallback, const char* what) const {
    std::size_t p = fieldPos(t, field, what);
    // The fallback stands in for an absent field.
    return p == 0 ? fallback : read<T>(p, what);
  }

  // Follows the offset stored in a field; nullopt when the field is absent.
  std::optional<std::size_t> indirect(const Table& t, int field, const char* what) const {
    std::size_t p = fieldPos(t, field, what);
    if (p == 0) return std::nullopt;
    // The stored uint32 counts from the field's own position, not from the start of the file.
    return p + read<uint32_t>(p, what);
  }

  // A vector's first element position and byte length.
  std::optional<std::pair<std::size_t, std::size_t>> vector(const Table& t, int field,
                                                            std::size_t elementSize,
                                                            const char* what) const {
    auto p = indirect(t, field, what);
    if (!p) return std::nullopt;
    // The vector begins with a uint32 element count, and its elements follow at *p + 4.
    uint32_t n = read<uint32_t>(*p, what);
    if (n > maxElements) fail(std::string(what) + " is implausibly long");
    // With at most 2^24 elements of up to 8 bytes each, the product stays within 128 MiB.
    std::size_t bytes = static_cast<std::size_t>(n) * elementSize;
    need(*p + 4, bytes, what);
    // Vectors may overlap in a corrupt file; cap what all of them together may
    // make us copy so a small file cannot expand into gigabytes.
    budget_ += bytes + 16;
    // For example, a 1,000-byte file allows 12,096 budget bytes, and a 4-element int32 vector
    // charges 16 + 16 = 32 of them.
    if (budget_ > 8 * bytes_.size() + 4096) fail(std::string(what) + ": the file's tables overlap");
    return std::make_pair(*p + 4, bytes);
  }

  template <typename T>
  std::vector<T> scalars(const Table& t, int field, const char* what) const {
    std::vector<T> out;
    if (auto v = vector(t, field, sizeof(T), what)) {
      // The byte length is divided back into elements, then copied with memcpy since element
      // positions may be unaligned.
      out.resize(v->second / sizeof(T));
      if (!out.empty()) std::memcpy(out.data(), bytes_.data() + v->first, v->second);
    }
    return out;
  }

  std::string string(const Table& t, int field, const char* what) const {
    auto v = vector(t, field, 1, what);
    if (!v) return {};
    // The vector's own length bounds the string, so the file needs no terminator.
    return std::string(reinterpret_cast<const char*>(bytes_.data() + v->first), v->second);
  }

  std::optional<Table> subtable(const Table& t, int field, const char* what) const {
    auto p = indirect(t, field, what);
    if (!p) return std::nullopt;
    return tableAt(*p, what);
  }

  template <typename F>
  void forEachTable(const Table& t, int field, const char* what, F&& f) const {
    auto v = vector(t, field, 4, what);
    if (!v) return;
    for (std::size_t i = 0; i < v->second / 4; ++i) {
      std::size_t at = v->first + 4 * i;
      // Each element is an offset from its own position to a table, so element i adds its value to
      // its own position.
      f(tableAt(at + read<uint32_t>(at, what), what));
    }
  }

  TfliteSubGraph subgraph(const Table& t, const TfliteFlatbuffer& model) const {
    TfliteSubGraph g;
    forEachTable(t, subgraph_field::tensors, "tensor", [&](const Table& tt) {
      g.tensors.push_back(tensor(tt, model));
    });
    g.inputs = scalars<int32_t>(t, subgraph_field::inputs, "subgraph inputs");
    g.outputs = scalars<int32_t>(t, subgraph_field::outputs, "subgraph outputs");
    g.name = string(t, subgraph_field::name, "subgraph name");
    // Only an optional list accepts -1; every other index must name an existing tensor of this
    // subgraph.
    auto checkIndexes = [&](const std::vector<int32_t>& v, bool optional, const std::string& what) {
      for (int32_t i : v)
        if (!(optional && i == -1) && (i < 0 || static_cast<std::size_t>(i) >= g.tensors.size()))
          fail(what + " refers to tensor " + std::to_string(i) + ", which does not exist");
    };
    checkIndexes(g.inputs, false, "the subgraph input");
    checkIndexes(g.outputs, false, "the subgraph output");
    forEachTable(t, subgraph_field::operators, "operator", [&](const Table& ot) {
      std::string label = "operator " + std::to_string(g.operators.size());
      TfliteOperator op = operatorAt(ot);
      // Operator codes are already parsed, so an index past their count is refused here.
      if (op.opcodeIndex >= model.operatorCodes_.size())
        fail(label + " has an unknown operator code " + std::to_string(op.opcodeIndex));
      checkIndexes(op.inputs, true, label);
      checkIndexes(op.outputs, false, label);
      g.operators.push_back(std::move(op));
    });
    return g;
  }

  TfliteTensor tensor(const Table& t, const TfliteFlatbuffer& model) const {
    TfliteTensor out;
    out.shape = scalars<int32_t>(t, tensor_field::shape, "tensor shape");
    // The raw byte becomes a TfliteTensorType even when it matches no enumerator.
    out.type = static_cast<TfliteTensorType>(scalar<int8_t>(t, tensor_field::type, 0, "tensor type"));
    out.buffer = scalar<uint32_t>(t, tensor_field::buffer, 0, "tensor buffer");
    out.name = string(t, tensor_field::name, "tensor name");
    // The buffer index must exist, except index 0 when the model declares no buffers at all.
    if (out.buffer >= model.buffers_.size() && !(out.buffer == 0 && model.buffers_.empty()))
      fail("tensor \"" + out.name + "\" refers to a buffer that does not exist");
    if (auto q = subtable(t, tensor_field::quantization, "tensor quantization")) {
      TfliteQuantization quant;
      quant.scale = scalars<float>(*q, quant_field::scale, "quantization scales");
      quant.zeroPoint = scalars<int64_t>(*q, quant_field::zeroPoint, "quantization zero points");
      quant.quantizedDimension = scalar<int32_t>(*q, quant_field::quantizedDimension, 0, "quantization");
      // Quantization without scales is dropped, leaving the optional empty.
      if (!quant.scale.empty()) out.quantization = std::move(quant);
    }
    return out;
  }

  TfliteOperator operatorAt(const Table& t) const {
    TfliteOperator op;
    op.opcodeIndex = scalar<uint32_t>(t, operator_field::opcodeIndex, 0, "operator");
    op.inputs = scalars<int32_t>(t, operator_field::inputs, "operator inputs");
    op.outputs = scalars<int32_t>(t, operator_field::outputs, "operator outputs");
    // The union tag is read before the table; with no options table the tag is ignored and the
    // options stay monostate.
    uint8_t tag = scalar<uint8_t>(t, operator_field::optionsType, 0, "operator options");
    auto o = subtable(t, operator_field::options, "operator options");
    if (!o) return op;
    auto padding = [&](int f) { return static_cast<TflitePadding>(scalar<int8_t>(*o, f, 0, "padding")); };
    auto activation = [&](int f) {
      return static_cast<TfliteActivation>(scalar<int8_t>(*o, f, 0, "activation"));
    };
    auto i32 = [&](int f, int32_t fallback) { return scalar<int32_t>(*o, f, fallback, "operator options"); };
    auto flag = [&](int f) { return scalar<uint8_t>(*o, f, 0, "operator options") != 0; };
    switch (tag) {
      case options_tag::conv2d:
        // The numbers are field slots of each options table, and the second argument of i32 is
        // that field's default, e.g. strides 0 and dilations 1.
        op.options = TfliteConv2DOptions{padding(0), i32(1, 0), i32(2, 0), activation(3), i32(4, 1), i32(5, 1)};
        break;
      case options_tag::depthwiseConv2d:
        op.options = TfliteDepthwiseConv2DOptions{padding(0), i32(1, 0), i32(2, 0), i32(3, 0),
                                                  activation(4), i32(5, 1), i32(6, 1)};
        break;
      case options_tag::fullyConnected:
        op.options = TfliteFullyConnectedOptions{activation(0), scalar<int8_t>(*o, 1, 0, "weights format"),
                                                 flag(2), flag(3)};
        break;
      case options_tag::reshape:
        op.options = TfliteReshapeOptions{scalars<int32_t>(*o, 0, "reshape shape")};
        break;
      case options_tag::mul:
        op.options = TfliteMulOptions{activation(0)};
        break;
      case options_tag::gather:
        op.options = TfliteGatherOptions{i32(0, 0), i32(1, 0)};
        break;
      case options_tag::reducer:
        op.options = TfliteReducerOptions{flag(0)};
        break;
      // Other tags, including option kinds with no fields, keep std::monostate.
      default:
        break;
    }
    return op;
  }

  std::span<const uint8_t> bytes_;
  // Mutable so the const readers can charge it; it only grows during a parse.
  mutable std::size_t budget_ = 0;
};

TfliteFlatbuffer TfliteFlatbuffer::parse(std::vector<uint8_t> bytes) {
  // Moving a vector keeps its heap buffer in place, so the span made from `bytes` still views the
  // storage after it moves into parse() and then into the result.
  TfliteFlatbufferParser parser(bytes);
  return parser.parse(std::move(bytes));
}

std::span<const uint8_t> TfliteFlatbuffer::buffer(uint32_t index) const {
  // .at throws std::out_of_range for a bad index; the region itself was checked against the file
  // during parsing.
  const Region& r = buffers_.at(index);
  return std::span<const uint8_t>(bytes_).subspan(r.offset, r.size);
}

}  // namespace tolly
