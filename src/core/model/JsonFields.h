#pragma once

#include "core/model/IsoDate.h"
#include "core/model/UUID.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace tolly {

// A stored or received JSON object does not have the shape its record needs.
class JsonDecodeError : public std::runtime_error {
public:
  explicit JsonDecodeError(const std::string& reason) : std::runtime_error(reason) {}
};

// The one strict JSON reader of the hub, for stored records, request bodies
// and configuration files: a required field must be present and of its
// type; an optional one may also be missing or null. Anything else throws
// JsonDecodeError whose text names the key at fault ("missing \"keyID\"",
// "\"teamID\" is not a string") and never quotes a value, which may be a
// login.
namespace jsonFields {

inline const nlohmann::json& required(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) throw JsonDecodeError("expected an object");
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw JsonDecodeError(std::string("missing \"") + key + "\"");
  return *it;
}

inline const nlohmann::json* optional(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) throw JsonDecodeError("expected an object");
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

inline std::string toString(const nlohmann::json& value, const char* key) {
  if (!value.is_string()) throw JsonDecodeError(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

inline std::string string(const nlohmann::json& object, const char* key) {
  return toString(required(object, key), key);
}

inline std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
  const auto* value = optional(object, key);
  if (!value) return std::nullopt;
  return toString(*value, key);
}

inline std::optional<bool> optionalBool(const nlohmann::json& object, const char* key) {
  const auto* value = optional(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw JsonDecodeError(std::string("\"") + key + "\" is not a boolean");
  return value->get<bool>();
}

inline bool boolean(const nlohmann::json& object, const char* key) {
  const auto& value = required(object, key);
  if (!value.is_boolean()) throw JsonDecodeError(std::string("\"") + key + "\" is not a boolean");
  return value.get<bool>();
}

inline UUID uuid(const nlohmann::json& object, const char* key) {
  auto id = UUID::parse(string(object, key));
  if (!id) throw JsonDecodeError(std::string("\"") + key + "\" is not a UUID");
  return *id;
}

inline WallTime toDate(const nlohmann::json& value, const char* key) {
  auto date = parseIsoDate(toString(value, key));
  if (!date) throw JsonDecodeError(std::string("\"") + key + "\" is not an ISO 8601 date");
  return *date;
}

inline WallTime date(const nlohmann::json& object, const char* key) {
  return toDate(required(object, key), key);
}

inline std::optional<WallTime> optionalDate(const nlohmann::json& object, const char* key) {
  const auto* value = optional(object, key);
  if (!value) return std::nullopt;
  return toDate(*value, key);
}

}  // namespace jsonFields
}  // namespace tolly
