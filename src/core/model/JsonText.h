#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tolly {

// Serialises with sorted keys (nlohmann's objects are ordered maps) and
// replaces invalid UTF-8 instead of throwing, so a camera name or an error
// text with bad bytes can never turn a save or an answer into an exception.
inline std::string jsonText(const nlohmann::json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// jsonText with every "/" written "\/", as the phone API and the hub's files
// have always been written: phones and tools that compare or search the raw
// text find what they expect. Any JSON reader takes either form.
inline std::string escapedSlashJsonText(const nlohmann::json& value) {
  const std::string text = jsonText(value);
  std::string out;
  out.reserve(text.size() + 16);
  // Outside strings JSON has no "/", so every one is inside a string.
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tolly
