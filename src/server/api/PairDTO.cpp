/*
 * JSON coders for pairing: the start and result answers are written as objects, and the confirm
 * body is read with the strict request field reader, so a missing or mistyped code or deviceName
 * throws while the two APNs fields may be left out.
 */
#include "server/api/PairDTO.h"

#include "server/api/DTOFields.h"
#include "server/api/RequestFields.h"

namespace tolly {

using namespace dtoFields;

void to_json(nlohmann::json& json, const PairStartDTO& dto) {
  json = nlohmann::json{{"expiresInSeconds", dto.expiresInSeconds}, {"message", dto.message}};
}

void to_json(nlohmann::json& json, const PairResultDTO& dto) {
  json = nlohmann::json::object();
  // The device id is written through putID like every other id in the API.
  putID(json, "deviceId", dto.deviceId);
  json["token"] = dto.token;
  json["serverName"] = dto.serverName;
}

void from_json(const nlohmann::json& json, PairConfirmDTO& dto) {
  dto.code = requestFields::string(json, "code");
  dto.deviceName = requestFields::string(json, "deviceName");
  dto.apnsToken = requestFields::optionalString(json, "apnsToken");
  // Left out, this stays nullopt rather than false.
  dto.apnsSandbox = requestFields::optionalBool(json, "apnsSandbox");
}

}  // namespace tolly
