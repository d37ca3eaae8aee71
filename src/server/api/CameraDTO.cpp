/*
 * Turns a camera into the JSON object phones receive; the id, name, url and both flags are always
 * written, while absent optional fields leave their keys out rather than writing null.
 */
#include "server/api/CameraDTO.h"

#include "server/api/DTOFields.h"

namespace tolly {

using namespace dtoFields;

void to_json(nlohmann::json& json, const CameraDTO& dto) {
  json = nlohmann::json::object();
  putID(json, "id", dto.id);
  json["name"] = dto.name;
  json["url"] = dto.url;
  putOptional(json, "username", dto.username);
  putOptional(json, "substreamURL", dto.substreamURL);
  json["hasPassword"] = dto.hasPassword;
  json["needsLogin"] = dto.needsLogin;
  // The relay fields appear only when set, so a phone without relay access sees no relay keys at
  // all.
  putOptional(json, "relayURL", dto.relayURL);
  putOptional(json, "relaySubstreamURL", dto.relaySubstreamURL);
  putOptional(json, "relayUsername", dto.relayUsername);
}

}  // namespace tolly
