/*
 * Checks that TfliteFlatbuffer::parse reads the YAMNet model file's single subgraph, its tensors,
 * operator codes, quantised weights and operator options, and that every malformed input is
 * refused by throwing TfliteFormatError rather than crashing. A fixture reads the model bytes
 * fresh for each test in SetUp. The tests on the real file rely on that model's fixed layout: its
 * counts, tensor shapes and operator positions.
 */
#include "core/detection/yamnet/TfliteFlatbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "support/TestData.h"

namespace tolly {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector, which
// SetUp then rejects.
std::vector<uint8_t> readModelBytes() {
  std::ifstream in(test::yamnetModelPath(), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TfliteFlatbufferModelTest : public ::testing::Test {
protected:
  void SetUp() override {
    bytes_ = readModelBytes();
    // ASSERT in SetUp stops the test here, so no test body ever parses an empty vector by
    // accident.
    ASSERT_FALSE(bytes_.empty()) << "cannot read " << test::yamnetModelPath();
  }
  std::vector<uint8_t> bytes_;
};

TEST_F(TfliteFlatbufferModelTest, ReadsTheYamnetGraph) {
  const TfliteFlatbuffer model = TfliteFlatbuffer::parse(bytes_);
  ASSERT_EQ(model.subgraphs().size(), 1u);
  const TfliteSubGraph& g = model.subgraphs()[0];
  EXPECT_EQ(g.tensors.size(), 115u);
  EXPECT_EQ(g.operators.size(), 44u);
  EXPECT_EQ(model.operatorCodes().size(), 12u);
  ASSERT_EQ(g.inputs.size(), 1u);
  EXPECT_EQ(g.tensors[g.inputs[0]].shape, std::vector<int32_t>{15600});
  EXPECT_EQ(g.tensors[g.inputs[0]].type, TfliteTensorType::float32);
  ASSERT_EQ(g.outputs.size(), 1u);
  EXPECT_EQ(g.tensors[g.outputs[0]].name, "Identity");
  EXPECT_EQ(g.tensors[g.outputs[0]].shape, (std::vector<int32_t>{1, 521}));

  // Newer operators carry their code only in the 32-bit field.
  const auto codes = model.operatorCodes();
  // Looks operators up through code() rather than the deprecated 8-bit field, which for this
  // operator does not hold its real code.
  const auto rfft = std::find_if(codes.begin(), codes.end(), [](auto& c) { return c.code() == tflite_op::rfft2d; });
  ASSERT_NE(rfft, codes.end());
  EXPECT_EQ(rfft->deprecatedBuiltinCode, 127);

  // 26 int8 weight tensors with scales; their data is inside the file.
  int quantised = 0;
  for (const TfliteTensor& t : g.tensors) {
    if (t.type != TfliteTensorType::int8) continue;
    ++quantised;
    ASSERT_TRUE(t.quantization.has_value()) << t.name;
    // Element count is the product of the dimensions; int8 takes one byte per element, so a shape
    // {3, 3, 1, 32} must own a buffer of exactly 288 bytes.
    std::size_t count = 1;
    for (int32_t d : t.shape) count *= d;
    EXPECT_EQ(model.buffer(t.buffer).size(), count) << t.name;
  }
  EXPECT_EQ(quantised, 26);

  // Options of the first convolution and of the first depthwise one.
  const auto& conv = std::get<TfliteConv2DOptions>(g.operators[14].options);
  EXPECT_EQ(conv.strideW, 2);
  EXPECT_EQ(conv.padding, TflitePadding::same);
  EXPECT_EQ(conv.activation, TfliteActivation::relu);
  EXPECT_EQ(std::get<TfliteDepthwiseConv2DOptions>(g.operators[15].options).depthMultiplier, 1);
}

TEST_F(TfliteFlatbufferModelTest, TruncatedOrCorruptedFilesAreRefusedWithoutCrashing) {
  // Truncations: every prefix length class, from a few bytes to all but one.
  std::mt19937 random(1234);
  // Fixed short lengths probe header and offset boundaries, size - 1 drops only the last byte, and
  // the seeded generator adds 60 repeatable random lengths.
  std::vector<std::size_t> lengths{0, 1, 4, 7, 8, 9, 31, 32, 33, 100, 1000, bytes_.size() - 1};
  for (int i = 0; i < 60; ++i) lengths.push_back(random() % bytes_.size());
  for (std::size_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::vector<uint8_t> prefix(bytes_.begin(), bytes_.begin() + static_cast<long>(length));
    EXPECT_THROW(TfliteFlatbuffer::parse(std::move(prefix)), TfliteFormatError);
  }

  // Byte flips where the tables live (the first and last parts of the file;
  // the middle is weight data). Either outcome is fine; a crash is not.
  const std::size_t head = 4096, tail = 200'000;
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> corrupt = bytes_;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int f = 0; f < flips; ++f) {
      // Each flip lands in the first 4096 bytes or the last 200000 with equal odds; XOR with 1 to
      // 255 always changes the byte.
      const std::size_t at = random() % 2 ? random() % head : bytes_.size() - 1 - random() % tail;
      corrupt[at] ^= static_cast<uint8_t>(1 + random() % 255);
    }
    try {
      TfliteFlatbuffer model = TfliteFlatbuffer::parse(std::move(corrupt));
      // After a parse that succeeds, asking for every tensor's buffer runs the buffer index checks
      // too; a TfliteFormatError thrown there also counts as refused.
      for (const TfliteSubGraph& g : model.subgraphs())
        for (const TfliteTensor& t : g.tensors) (void)model.buffer(t.buffer);
    } catch (const TfliteFormatError& e) {
      EXPECT_GT(std::strlen(e.what()), 0u);
      ++refused;
    }
  }
  // At least one of the 400 corrupted copies must be refused, so a parser that accepts anything
  // fails.
  EXPECT_GT(refused, 0);
}

TEST(TfliteFlatbufferTest, RefusesWhatIsNotAModel) {
  // Pads a short header with zero bytes up to the given size.
  auto with = [](std::vector<uint8_t> head, std::size_t size) {
    head.resize(size, 0);
    return head;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"empty", {}, "too short"},
      {"no identifier", with({12, 0, 0, 0, 'R', 'I', 'F', 'F'}, 64), "not a TensorFlow Lite model"},
      {"root past the end", with({0xF0, 0xFF, 0, 0, 'T', 'F', 'L', '3'}, 64), "past the end"},
      {"vtable before the start", with({8, 0, 0, 0, 'T', 'F', 'L', '3', 0x40, 0, 0, 0}, 64), "before the start"},
      {"no subgraph", with({12, 0, 0, 0, 'T', 'F', 'L', '3', 4, 0, 0, 0, 4, 0, 0, 0}, 16), "no subgraph"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TfliteFlatbuffer::parse(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const TfliteFormatError& e) {
      // Only a substring of the message is required, so the wording around each reason may change.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tolly
