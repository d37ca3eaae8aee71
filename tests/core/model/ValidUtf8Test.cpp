#include "core/model/ValidUtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tolly {
namespace {

TEST(ValidUtf8Test, ReplacesEachMaximalBadSubpartAndKeepsValidText) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"Nursery \xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\xB6", "Nursery \xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\xB6"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                     // Stray continuation bytes.
      {"\xC0\xAF", r + r},                     // Overlong.
      {"\xED\xA0\x80", r + r + r},             // A surrogate.
      {"\xF4\x90\x80\x80", r + r + r + r},     // Past U+10FFFF.
      {"\xE2\x82", r},                         // Truncated at the end.
      {"\xE2\x82(", r + "("},                  // Truncated before ASCII.
      {"\xF0\x9F\x91", r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolly
