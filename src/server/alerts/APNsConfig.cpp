/*
 * Converts the push credentials to and from JSON and reads them from a file. Every failure becomes
 * one line that names the file. read() stops at the first problem: the file cannot be read, is not
 * JSON, is not an object, or has a bad field. load() keeps only the decoded value.
 */
#include "server/alerts/APNsConfig.h"

#include "core/model/JsonFields.h"
#include "core/model/WholeFile.h"

#include <nlohmann/json.hpp>

namespace tolly {

void to_json(nlohmann::json& j, const APNsConfig& config) {
  j = nlohmann::json{{"keyPath", config.keyPath}, {"keyID", config.keyID}, {"teamID", config.teamID}};
  // An absent topic writes no key, so decoding the result gives back an empty optional.
  if (config.topic) j["topic"] = *config.topic;
}

void from_json(const nlohmann::json& j, APNsConfig& config) {
  config.keyPath = jsonFields::string(j, "keyPath");
  config.keyID = jsonFields::string(j, "keyID");
  config.teamID = jsonFields::string(j, "teamID");
  config.topic = jsonFields::optionalString(j, "topic");
}

std::variant<APNsConfig, std::string> APNsConfig::read(const std::filesystem::path& file) {
  const std::string name = file.string();
  const auto text = WholeFile::readIfPossible(file);
  if (!text) return "APNs: " + name + " cannot be read";
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return "APNs: " + name + " is not JSON";
  if (!json.is_object()) return "APNs: " + name + " is not a JSON object";
  // Only JsonDecodeError becomes a message; any other exception reaches the caller.
  try {
    return json.get<APNsConfig>();
  } catch (const JsonDecodeError& e) {
    return "APNs: " + name + ": " + e.what();
  }
}

std::optional<APNsConfig> APNsConfig::load(const std::filesystem::path& file) {
  auto config = read(file);
  if (auto* decoded = std::get_if<APNsConfig>(&config)) return std::move(*decoded);
  // Push stays off; the caller says so.
  return std::nullopt;
}

}  // namespace tolly
