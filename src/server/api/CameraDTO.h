#pragma once

#include "core/model/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tolly {

// A camera as phones see it (GET /v1/cameras, answers to POST and PATCH).
// URLs never carry credentials.
struct CameraDTO {
  UUID id;
  std::string name;
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> substreamURL;
  bool hasPassword = false;
  bool needsLogin = false;
  std::optional<std::string> relayURL;
  std::optional<std::string> relaySubstreamURL;
  std::optional<std::string> relayUsername;
};

void to_json(nlohmann::json& json, const CameraDTO& dto);

}  // namespace tolly
