#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tolly {

// One table of an enum's names, read both ways: the name a case is written
// as (stored files, the API, the relay's answers) and the case a name stands
// for. Declare it once beside the enum's name function:
//
//   constexpr auto kKinds = enumNames<EventRecord::Kind>({{Kind::cry, "cry"}, ...});
//
// Pure; any thread.
template <typename Enum, std::size_t N>
class EnumNames {
public:
  using Entry = std::pair<Enum, std::string_view>;

  constexpr explicit EnumNames(const std::array<Entry, N>& entries) : entries_(entries) {}

  // The case's name; `otherwise` for a value the table lacks.
  constexpr std::string_view name(Enum value, std::string_view otherwise = {}) const {
    for (const auto& [e, text] : entries_) {
      if (e == value) return text;
    }
    return otherwise;
  }

  // The case `text` names exactly; nothing for any other text.
  constexpr std::optional<Enum> parse(std::string_view text) const {
    for (const auto& [e, name] : entries_) {
      if (name == text) return e;
    }
    return std::nullopt;
  }

private:
  std::array<Entry, N> entries_;
};

template <typename Enum, std::size_t N>
constexpr EnumNames<Enum, N> enumNames(const std::pair<Enum, std::string_view> (&entries)[N]) {
  std::array<std::pair<Enum, std::string_view>, N> table{};
  for (std::size_t i = 0; i < N; ++i) table[i] = entries[i];
  return EnumNames<Enum, N>(table);
}

}  // namespace tolly
