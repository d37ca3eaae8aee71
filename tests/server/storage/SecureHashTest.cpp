/*
 * Checks the hash helper's SHA-256 hex digests against fixed known digests, its equality
 * comparison on strings of equal and unequal length, and that its random byte source returns the
 * requested count with differing results.
 */
#include "server/storage/SecureHash.h"

#include <gtest/gtest.h>

#include <set>

namespace tolly {
namespace {

TEST(SecureHashTest, Sha256KnownVectors) {
  const struct {
    std::string text;
    const char* hex;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  // The cases include an empty input and one with an embedded NUL built with an explicit length,
  // so hashing must not stop at the NUL.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(SecureHash::sha256Hex(c.text), c.hex);
  }
}

TEST(SecureHashTest, ConstantTimeEqual) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } kCases[] = {
      {"", "", true},     {"abc", "abc", true},  {"abc", "abd", false},
      {"abc", "abcd", false}, {"", "a", false}, {"xbc", "abc", false},
  };
  // The cases cover equal empty strings, a difference in the first or last byte, and differing
  // lengths, which must compare unequal rather than match on a prefix.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SecureHash::constantTimeEqual(c.a, c.b), c.equal);
  }
}

TEST(SecureHashTest, RandomBytesHaveTheCountAndDiffer) {
  EXPECT_TRUE(SecureHash::randomBytes(0).empty());
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 8; ++i) {
    auto bytes = SecureHash::randomBytes(32);
    EXPECT_EQ(bytes.size(), 32u);
    seen.insert(std::move(bytes));
  }
  // The set keeps only distinct vectors, so eight entries means all eight 32-byte draws differ.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace tolly
