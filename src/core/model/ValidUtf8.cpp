#include "core/model/ValidUtf8.h"

#include <cstddef>
#include <cstdint>

namespace tolly {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 when it is not one.
// Ranges as in the Unicode standard's table of well-formed byte sequences.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // Range of the second byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // No surrogates.
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Bytes to skip for one replacement: the lead byte and the continuation
// bytes that could still have belonged to it.
std::size_t badSubpartLength(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && n < 4) {
    const auto b = static_cast<std::uint8_t>(s[i + n]);
    if (b < 0x80 || b > 0xBF) break;
    // Only a prefix of a valid sequence extends the bad subpart.
    std::string candidate(s.substr(i, n + 1));
    candidate.append(4, '\x80');
    if (sequenceLength(candidate, 0) == 0) break;
    ++n;
  }
  return n;
}

}  // namespace

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = sequenceLength(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += static_cast<std::uint8_t>(text[i]) >= 0xC2 ? badSubpartLength(text, i) : 1;
    }
  }
  return out;
}

}  // namespace tolly
