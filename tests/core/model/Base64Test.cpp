/*
 * Tests standard and URL-safe base64 against the RFC 4648 vectors, bytes that are not text, and
 * the inputs each decoder refuses. Encoding gives padded standard text and unpadded URL text.
 * Decoding returns nullopt on bad input. Standard decoding needs its padding and whole groups of
 * four, while URL decoding takes text with or without padding.
 */
#include "core/model/Base64.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

TEST(Base64Test, EncodesAndDecodesTheRfc4648Vectors) {
  const struct {
    std::string bytes, base64, base64url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two characters the alphabets differ in, and bytes that are not text.
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\x01:\xfe", 4), "AAE6/g==", "AAE6_g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base64);
    EXPECT_EQ(base64Encode(c.bytes), c.base64);
    EXPECT_EQ(base64UrlEncode(c.bytes), c.base64url);
    EXPECT_EQ(base64Decode(c.base64), c.bytes);
    EXPECT_EQ(base64UrlDecode(c.base64url), c.bytes);
    // Pads to a multiple of four: "Zg" (2 chars) gets (4 − 2) % 4 = 2, giving "Zg=="; a full group
    // gets none.
    const std::string padded = c.base64url + std::string((4 - c.base64url.size() % 4) % 4, '=');
    EXPECT_EQ(base64UrlDecode(padded), c.bytes) << "padding is allowed in base64url";
  }
  const std::vector<unsigned char> bytes{0xfb, 0xff};
  // The byte-vector overload gives the same text as the string one.
  EXPECT_EQ(base64Encode(bytes), "+/8=");
  EXPECT_EQ(base64UrlEncode(bytes), "-_8");
}

TEST(Base64Test, RefusesTextThatIsNotWellFormed) {
  const struct {
    const char* name;
    std::string text;
  } standard[] = {
      {"length not a multiple of 4", "Zm9"},   {"padding inside", "Zg==Zm9v"}, {"three padding", "Z==="},
      {"only padding", "===="},                {"url alphabet", "-_8="},       {"blank", "Zm9v Yg=="},
      {"trailing newline", "Zm9v\n"},          {"NUL", std::string("Zm\0v", 4)},
  };
  for (const auto& c : standard) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64Decode(c.text), std::nullopt);
  }
  const struct {
    const char* name;
    std::string text;
  } url[] = {{"standard alphabet", "+/8"}, {"one char past a group", "Zm9vY"}, {"padding inside", "Zg=Zm9v"}};
  for (const auto& c : url) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64UrlDecode(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace tolly
