#pragma once

#include <string>
#include <string_view>

namespace tolly {

// Text that came from outside (a camera's name in a hand-edited file, an
// error a camera provoked) made safe for one line of a terminal or log:
// every control character is shown escaped, so a name cannot start a forged
// line or send terminal control sequences. Newline, carriage return and tab
// become "\n", "\r", "\t"; other C0 bytes and DEL "\x1b"-style; C1 controls
// (U+0080 to U+009F) "\u009b"-style; bytes that are not UTF-8 "\xff"-style.
// Everything else, including backslashes, passes unchanged. Any thread.
std::string printable(std::string_view text);

}  // namespace tolly
