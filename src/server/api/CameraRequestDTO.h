#pragma once

#include "core/model/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tolly {

// POST /v1/cameras body. The URL may embed credentials; `username` and
// `password` override them.
struct CameraCreateDTO {
  std::optional<UUID> id;  // Absent: a new one is made.
  std::string name;
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> substreamURL;  // Absent or empty: none.
};

// PATCH /v1/cameras/{id} body: an absent or null field leaves the value;
// an empty string removes the username, password or substream.
struct CameraPatchDTO {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> substreamURL;
};

void from_json(const nlohmann::json& json, CameraCreateDTO& dto);
void from_json(const nlohmann::json& json, CameraPatchDTO& dto);

}  // namespace tolly
