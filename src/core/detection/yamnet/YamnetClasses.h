#pragma once

#include <array>
#include <string_view>

namespace tolly {

// The classes YAMNet scores, by index into its 521 outputs, and their
// AudioSet display names. Constant; any thread.
struct YamnetClasses {
  static constexpr int count = 521;

  // The classes the cry detector reads.
  static constexpr int speech = 0;
  static constexpr int shout = 6;
  static constexpr int yell = 9;
  static constexpr int childrenShouting = 10;
  static constexpr int screaming = 11;
  static constexpr int cryingSobbing = 19;
  static constexpr int babyCry = 20;
  static constexpr int whimper = 21;
  static constexpr int wailMoan = 22;
  static constexpr int babyLaughter = 14;

  // names[i] is the display name of output i, e.g. names[babyCry] is
  // "Baby cry, infant cry".
  static const std::array<std::string_view, count> names;
};

}  // namespace tolly
