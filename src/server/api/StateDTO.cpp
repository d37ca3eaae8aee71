/*
 * JSON coders for GET /v1/state: the answer's now date and one object per watched camera, each
 * through the CameraStateDTO overload.
 */
#include "server/api/StateDTO.h"

#include "server/api/DTOFields.h"

namespace tolly {

using namespace dtoFields;

void to_json(nlohmann::json& json, const CameraStateDTO& dto) {
  json = nlohmann::json::object();
  putID(json, "id", dto.id);
  json["url"] = dto.url;
  json["detectorOK"] = dto.detectorOK;
  // Written as its text, "none" unless set.
  json["episode"] = dto.episode;
  putOptionalDate(json, "since", dto.since);
}

void to_json(nlohmann::json& json, const StateDTO& dto) {
  json = nlohmann::json::object();
  putDate(json, "now", dto.now);
  json["cameras"] = dto.cameras;
}

}  // namespace tolly
