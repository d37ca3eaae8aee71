#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolly {

// Hashing and random helpers for API tokens and pairing codes. Any thread.
namespace SecureHash {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

// Byte-wise equality whose time does not depend on where the texts differ
// (texts of different lengths are unequal at once; two empty texts are equal).
bool constantTimeEqual(std::string_view a, std::string_view b);

// `count` bytes from the cryptographic random source. Throws
// std::runtime_error when that source fails: there is no weaker fallback.
std::vector<std::uint8_t> randomBytes(std::size_t count);

}  // namespace SecureHash
}  // namespace tolly
