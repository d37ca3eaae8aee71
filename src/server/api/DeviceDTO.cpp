#include "server/api/DeviceDTO.h"

#include "server/api/DTOFields.h"
#include "server/api/RequestFields.h"

namespace tolly {

using namespace dtoFields;

void to_json(nlohmann::json& json, const DeviceDTO& dto) {
  json = nlohmann::json::object();
  putID(json, "id", dto.id);
  json["name"] = dto.name;
  putDate(json, "pairedAt", dto.pairedAt);
  putOptionalDate(json, "lastSeenAt", dto.lastSeenAt);
  json["pushEnabled"] = dto.pushEnabled;
}

void from_json(const nlohmann::json& json, APNsTokenDTO& dto) {
  if (!json.is_object()) throw JsonDecodeError("expected an object");
  // Strict: a misspelt key ("apnToken") would otherwise read as "no token"
  // and silently turn push off.
  for (const auto& [key, value] : json.items()) {
    if (key != "apnsToken" && key != "apnsSandbox") throw JsonDecodeError("unknown key \"" + key + "\"");
  }
  dto.apnsToken = requestFields::optionalString(json, "apnsToken");
  dto.apnsSandbox = requestFields::optionalBool(json, "apnsSandbox");
}

}  // namespace tolly
