#include "core/model/PrintableText.h"

#include <gtest/gtest.h>

#include <string>

namespace tolly {
namespace {

TEST(PrintableTextTest, ControlCharactersAreShownEscapedAndTheRestKept) {
  const struct {
    const char* name;
    std::string raw;
    std::string shown;
  } kCases[] = {
      {"newline", "Nursery\nHealth: ok", "Nursery\\nHealth: ok"},
      {"carriage return", "Nursery\rHall: watching", "Nursery\\rHall: watching"},
      {"terminal escape", "\x1b[2J\x1b[31mNursery", "\\x1b[2J\\x1b[31mNursery"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control in UTF-8", "Nursery\xc2\x9b" "31m", "Nursery\\u009b31m"},
      {"byte that is not UTF-8", "Nursery\x9b" "31m\xff", "Nursery\\x9b31m\\xff"},
      {"cut UTF-8 sequence", "Kinderzimmer \xc3", "Kinderzimmer \\xc3"},
      {"letters, emoji and backslashes", "Kinderzimmer \xc3\xbc \xf0\x9f\x91\xb6 C:\\cam",
       "Kinderzimmer \xc3\xbc \xf0\x9f\x91\xb6 C:\\cam"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.raw), c.shown);
  }
}

}  // namespace
}  // namespace tolly
