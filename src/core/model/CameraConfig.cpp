/*
 * Converts a CameraConfig to and from a JSON object, writing the id in its string form and reading
 * every field through the strict jsonFields helpers.
 */
#include "core/model/CameraConfig.h"

#include "core/model/JsonFields.h"

namespace tolly {

void to_json(nlohmann::json& json, const CameraConfig& camera) {
  // Resets the target to an empty object first, so keys it held before never survive into the
  // encoded camera.
  json = nlohmann::json::object();
  json["id"] = camera.id.string();
  json["name"] = camera.name;
  json["url"] = camera.url;
  if (camera.username) json["username"] = *camera.username;
  if (camera.substreamURL) json["substreamURL"] = *camera.substreamURL;
}

void from_json(const nlohmann::json& json, CameraConfig& camera) {
  camera.id = jsonFields::uuid(json, "id");
  camera.name = jsonFields::string(json, "name");
  camera.url = jsonFields::string(json, "url");
  // A null value decodes as absent, the same as a missing key.
  camera.username = jsonFields::optionalString(json, "username");
  camera.substreamURL = jsonFields::optionalString(json, "substreamURL");
}

}  // namespace tolly
