#pragma once

#include "core/model/JsonFields.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tolly::requestFields {

// Request bodies are read with the hub's one strict reader: a missing or
// mistyped key throws a JsonDecodeError naming it, and the endpoint answers
// 400 "Bad JSON".
using jsonFields::optionalBool;
using jsonFields::optionalString;
using jsonFields::string;

inline std::optional<UUID> optionalUUID(const nlohmann::json& object, const char* key) {
  const auto text = optionalString(object, key);
  if (!text) return std::nullopt;
  auto id = UUID::parse(*text);
  if (!id) throw JsonDecodeError(std::string("\"") + key + "\" is not a UUID");
  return id;
}

}  // namespace tolly::requestFields
