/*
 * Decodes camera create and patch request bodies from JSON with the shared request field readers.
 */
#include "server/api/CameraRequestDTO.h"

#include "server/api/RequestFields.h"

namespace tolly {

using namespace requestFields;

void from_json(const nlohmann::json& json, CameraCreateDTO& dto) {
  dto.id = optionalUUID(json, "id");
  dto.name = string(json, "name");
  dto.url = string(json, "url");
  dto.username = optionalString(json, "username");
  dto.password = optionalString(json, "password");
  // An empty substream string is kept as given; the camera editor treats it as no substream.
  dto.substreamURL = optionalString(json, "substreamURL");
}

void from_json(const nlohmann::json& json, CameraPatchDTO& dto) {
  // Checked first, so a body that is not an object is refused with JsonDecodeError before any
  // field is read.
  if (!json.is_object()) throw JsonDecodeError("expected an object");
  dto.name = optionalString(json, "name");
  dto.url = optionalString(json, "url");
  dto.username = optionalString(json, "username");
  dto.password = optionalString(json, "password");
  dto.substreamURL = optionalString(json, "substreamURL");
}

}  // namespace tolly
