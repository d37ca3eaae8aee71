#pragma once

#include <string>
#include <string_view>

namespace tolly {

// `text` with every byte sequence that is not well-formed UTF-8 (stray
// continuation bytes, overlong forms, surrogates, code points past U+10FFFF,
// truncated sequences) replaced by U+FFFD, one per maximal bad subpart.
// Valid text comes back unchanged. For text from outside (a camera's error)
// on its way to something that insists on UTF-8.
std::string validUtf8(std::string_view text);

}  // namespace tolly
