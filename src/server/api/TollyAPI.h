#pragma once

#include "core/model/JsonText.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolly {

// The phone API's constants and its JSON coders.
namespace TollyAPI {

inline constexpr int version = 1;
inline constexpr const char* bonjourType = "_tolly._tcp";
inline constexpr std::uint16_t defaultPort = 8095;

// Compact JSON, keys sorted, "/" escaped, bad UTF-8 replaced; never throws
// for text.
template <typename T>
std::string encode(const T& value) {
  return escapedSlashJsonText(nlohmann::json(value));
}

// A request body as `T`; absent when it is not JSON or lacks the shape
// (a required key missing, null or of the wrong type). Unknown keys pass.
template <typename T>
std::optional<T> decode(std::string_view body) {
  try {
    const auto json = nlohmann::json::parse(body);
    T value;
    from_json(json, value);
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace TollyAPI
}  // namespace tolly
