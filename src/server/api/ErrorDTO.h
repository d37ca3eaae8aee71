#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tolly {

// The body of every error response: {"error": message}.
struct ErrorDTO {
  std::string error;
};

inline void to_json(nlohmann::json& json, const ErrorDTO& dto) {
  json = nlohmann::json{{"error", dto.error}};
}

}  // namespace tolly
