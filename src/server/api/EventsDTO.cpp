/*
 * Turns event log entries and the GET /v1/events answer into JSON objects, writing ids and dates
 * through the shared dtoFields helpers so they match the other answers.
 */
#include "server/api/EventsDTO.h"

#include "server/api/DTOFields.h"

namespace tolly {

using namespace dtoFields;

void to_json(nlohmann::json& json, const EventDTO& dto) {
  json = nlohmann::json::object();
  putID(json, "id", dto.id);
  putID(json, "cameraId", dto.cameraId);
  json["cameraName"] = dto.cameraName;
  json["kind"] = dto.kind;
  putDate(json, "startedAt", dto.startedAt);
  putOptionalDate(json, "endedAt", dto.endedAt);
}

void to_json(nlohmann::json& json, const EventsDTO& dto) {
  json = nlohmann::json::object();
  // nlohmann writes the vector as an array, each element through the EventDTO overload above.
  json["events"] = dto.events;
  putDate(json, "now", dto.now);
}

}  // namespace tolly
