#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolly {

// A 128-bit identifier. Written in upper case wherever it is stored or shown;
// lowerString() is for relay path names.
class UUID {
public:
  UUID() = default;  // All zero.
  explicit UUID(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  // A random (version 4) identifier from the cryptographic random source.
  static UUID random();
  // Accepts the canonical 8-4-4-4-12 hexadecimal form in either case.
  static std::optional<UUID> parse(std::string_view text);

  std::string string() const;       // Upper case.
  std::string lowerString() const;  // Lower case.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const UUID&, const UUID&) = default;

private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tolly

template <>
struct std::hash<tolly::UUID> {
  std::size_t operator()(const tolly::UUID& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
