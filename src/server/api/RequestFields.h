#pragma once

#include "core/model/JsonFields.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tolly::requestFields {

// Readers for request bodies: a required key must be present, non-null and
// of its type; an optional one may be missing or null. Anything else throws,
// and the endpoint answers 400 "Bad JSON".
inline std::string string(const nlohmann::json& object, const char* key) {
  const auto& value = jsonFields::required(object, key);
  if (!value.is_string()) throw JsonDecodeError(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

inline std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
  const auto* value = jsonFields::optional(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw JsonDecodeError(std::string("\"") + key + "\" is not a string");
  return value->get<std::string>();
}

inline std::optional<bool> optionalBool(const nlohmann::json& object, const char* key) {
  const auto* value = jsonFields::optional(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw JsonDecodeError(std::string("\"") + key + "\" is not a boolean");
  return value->get<bool>();
}

inline std::optional<UUID> optionalUUID(const nlohmann::json& object, const char* key) {
  const auto text = optionalString(object, key);
  if (!text) return std::nullopt;
  auto id = UUID::parse(*text);
  if (!id) throw JsonDecodeError(std::string("\"") + key + "\" is not a UUID");
  return id;
}

}  // namespace tolly::requestFields
