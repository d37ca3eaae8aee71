#pragma once

#include "core/model/IsoDate.h"
#include "core/model/UUID.h"
#include "core/model/WallClock.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace tolly::dtoFields {

// Writers shared by the DTO coders: an absent optional leaves its key out,
// dates are ISO 8601 UTC whole seconds, identifiers upper case.
template <typename T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
  if (value) json[key] = *value;
}

inline void putDate(nlohmann::json& json, const char* key, WallTime value) {
  json[key] = isoDate(value);
}

inline void putOptionalDate(nlohmann::json& json, const char* key,
                            const std::optional<WallTime>& value) {
  if (value) json[key] = isoDate(*value);
}

inline void putID(nlohmann::json& json, const char* key, const UUID& id) {
  json[key] = id.string();
}

}  // namespace tolly::dtoFields
