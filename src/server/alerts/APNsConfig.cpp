#include "server/alerts/APNsConfig.h"

#include "core/model/JsonFields.h"
#include "core/model/WholeFile.h"

#include <nlohmann/json.hpp>


namespace tolly {

void to_json(nlohmann::json& j, const APNsConfig& config) {
  j = nlohmann::json{{"keyPath", config.keyPath}, {"keyID", config.keyID}, {"teamID", config.teamID}};
  if (config.topic) j["topic"] = *config.topic;
}

void from_json(const nlohmann::json& j, APNsConfig& config) {
  config.keyPath = jsonFields::string(j, "keyPath");
  config.keyID = jsonFields::string(j, "keyID");
  config.teamID = jsonFields::string(j, "teamID");
  config.topic = jsonFields::optionalString(j, "topic");
}

std::optional<APNsConfig> APNsConfig::load(const std::filesystem::path& file) {
  const auto text = WholeFile::readIfPossible(file);
  if (!text) return std::nullopt;
  try {
    return nlohmann::json::parse(*text).get<APNsConfig>();
  } catch (const std::exception&) {
    // Not JSON, or not this object: push stays off, the caller says so.
    return std::nullopt;
  }
}

}  // namespace tolly
