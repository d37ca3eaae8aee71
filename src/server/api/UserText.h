#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolly {

// Cleaning of names people type on a phone (camera and device names). Text
// is UTF-8; bytes that are not UTF-8 become U+FFFD. Any thread.
namespace UserText {

// `text` without white space and line breaks at either end.
std::string trimmed(std::string_view text);

// The first `count` user-perceived characters (grapheme clusters), so a
// name is never cut inside a letter with its accents or an emoji sequence.
std::string firstCharacters(std::string_view text, std::size_t count);

// Combining marks kept in a row after one letter; more only draw over the
// text around the name (and swell a push payload).
inline constexpr int kMaxMarksInARow = 8;

// The one rule for names people give cameras and phones: without controls
// and invisible format characters (the joiners of emoji and scripts stay),
// without the code points in `alsoRemove`, at most kMaxMarksInARow combining
// marks in a row, trimmed, then at most `count` characters and 8 * `count`
// bytes (two flags a character), cut between characters. Empty when no visible character is left
// (a Hangul filler, a blank Braille cell or a lone variation selector is not
// a name).
std::string cleanName(std::string_view text, std::size_t count, std::u32string_view alsoRemove = {});

}  // namespace UserText
}  // namespace tolly
