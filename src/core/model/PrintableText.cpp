/*
 * Escapes control characters in outside text, one byte or one UTF-8 sequence at a time. Printable
 * ASCII passes unchanged. Well-formed multi-byte sequences pass whole unless they encode a C1
 * control, and every other byte is written as a hex escape.
 */
#include "core/model/PrintableText.h"

#include <cstdint>
#include <cstdio>

namespace tolly {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `in` and its
// code point, or 0 when it is not one.
std::size_t decode(std::string_view in, std::uint32_t& cp) {
  // Needs a non-empty input; printable() always passes the rest of the text from a valid index.
  const auto b0 = static_cast<unsigned char>(in[0]);
  std::size_t length = 0;
  std::uint32_t min = 0;
  // Lead bytes 0xC0, 0xC1 and 0xF5 and above can only start overlong or out-of-range sequences, so
  // they fall to length 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, min = 0x10000;
  }
  if (length == 0 || in.size() < length) return 0;
  cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(in[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogate halves are
  // also refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

void appendEscape(std::string& out, const char* format, unsigned value) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, format, value);
  out += escaped;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(text[i++]);
    } else if (b == '\n') {
      out += "\\n", ++i;
    } else if (b == '\r') {
      out += "\\r", ++i;
    } else if (b == '\t') {
      out += "\\t", ++i;
    } else if (b < 0x80) {
      appendEscape(out, "\\x%02x", b), ++i;
    } else {
      std::uint32_t cp = 0;
      const std::size_t length = decode(text.substr(i), cp);
      if (length == 0) {
        appendEscape(out, "\\x%02x", b), ++i;
      } else if (cp <= 0x9F) {
        appendEscape(out, "\\u%04x", cp), i += length;
      } else {
        // The whole sequence is copied, so one character is never split.
        out.append(text.substr(i, length)), i += length;
      }
    }
  }
  return out;
}

}  // namespace tolly
