/*
 * Creates, parses and prints 16-byte identifiers. random() draws from OpenSSL's RAND_bytes, and
 * format() writes the 8-4-4-4-12 grouping that parse() reads back.
 */
#include "core/model/UUID.h"

#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

namespace tolly {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace

UUID UUID::random() {
  std::array<std::uint8_t, 16> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("The secure random source did not answer");
  }
  // Sets version nibble 4 in byte 6 and variant bits 10 in byte 8; for example, 0xFF becomes 0x4F
  // and 0xBF respectively.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Offsets 8, 13, 18 and 23 are where the first four groups end; together with the 36-byte
    // check, every pair read stays in range.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hexValue(text[pos]);
    const int lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return UUID(bytes);
}

std::string UUID::string() const { return format(bytes_, "0123456789ABCDEF"); }
std::string UUID::lowerString() const { return format(bytes_, "0123456789abcdef"); }

}  // namespace tolly
