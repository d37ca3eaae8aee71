#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tolly {

// GET /healthz: whether the hub is healthy, and its overall status word.
struct HealthzDTO {
  bool ok = false;
  std::string status;
};

inline void to_json(nlohmann::json& json, const HealthzDTO& dto) {
  json = nlohmann::json{{"ok", dto.ok}, {"status", dto.status}};
}

}  // namespace tolly
