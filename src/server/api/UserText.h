#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolly {

// Cleaning of names people type on a phone (camera and device names). Text
// is UTF-8; bytes that are not UTF-8 become U+FFFD. Any thread.
namespace UserText {

// `text` without control and format characters (general categories Cc and
// Cf) and without any code point listed in `alsoRemove`.
std::string withoutControls(std::string_view text, std::u32string_view alsoRemove = {});

// `text` without white space and line breaks at either end.
std::string trimmed(std::string_view text);

// The first `count` user-perceived characters (grapheme clusters), so a
// name is never cut inside a letter with its accents or an emoji sequence.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace UserText
}  // namespace tolly
