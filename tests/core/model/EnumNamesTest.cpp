#include "core/model/EnumNames.h"

#include <gtest/gtest.h>

namespace tolly {
namespace {

enum class Colour { red, green, blue };

constexpr auto kColours = enumNames<Colour>({{Colour::red, "red"}, {Colour::green, "green"}});

TEST(EnumNamesTest, ReadsOneTableBothWays) {
  static_assert(kColours.name(Colour::green) == "green", "usable at compile time");
  const struct {
    Colour colour;
    std::string_view name;
  } kKnown[] = {{Colour::red, "red"}, {Colour::green, "green"}};
  for (const auto& c : kKnown) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kColours.name(c.colour), c.name);
    EXPECT_EQ(kColours.parse(c.name), c.colour);
  }
  EXPECT_EQ(kColours.name(Colour::blue), "") << "a case the table lacks";
  EXPECT_EQ(kColours.name(Colour::blue, "red"), "red");
  for (std::string_view text : {"", "Red", "red ", "blue", "gree"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kColours.parse(text), std::nullopt) << "only an exact name";
  }
}

}  // namespace
}  // namespace tolly
