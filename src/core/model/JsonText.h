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

}  // namespace tolly
