#pragma once

#include "core/model/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tolly {

// POST /v1/pair/start answer.
struct PairStartDTO {
  int expiresInSeconds = 0;
  std::string message;
};

// POST /v1/pair/confirm answer; the token is shown this once.
struct PairResultDTO {
  UUID deviceId;
  std::string token;
  std::string serverName;
};

// POST /v1/pair/confirm body.
struct PairConfirmDTO {
  std::string code;
  std::string deviceName;
  std::optional<std::string> apnsToken;
  std::optional<bool> apnsSandbox;  // Absent means false.
};

void to_json(nlohmann::json& json, const PairStartDTO& dto);
void to_json(nlohmann::json& json, const PairResultDTO& dto);
// Throws when a required key is missing, null or of the wrong type.
void from_json(const nlohmann::json& json, PairConfirmDTO& dto);

}  // namespace tolly
