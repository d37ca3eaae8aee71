/*
 * Writes the health summary as JSON: the top-level coder nests each camera through the
 * CameraHealthDTO overload and the relay block through the RelayHealthDTO one, found by nlohmann's
 * to_json lookup. Optional fields go through putOptional or putOptionalDate, and the last two
 * top-level fields are written only when they carry something.
 */
#include "server/api/HealthDTO.h"

#include "server/api/DTOFields.h"

namespace tolly {

using namespace dtoFields;

void to_json(nlohmann::json& json, const CameraHealthDTO& dto) {
  json = nlohmann::json::object();
  putID(json, "id", dto.id);
  json["name"] = dto.name;
  json["state"] = dto.state;
  putOptional(json, "reason", dto.reason);
  json["healthy"] = dto.healthy;
  putOptionalDate(json, "lastFrameAt", dto.lastFrameAt);
  putOptionalDate(json, "lastClassificationAt", dto.lastClassificationAt);
  putOptionalDate(json, "lastCryAt", dto.lastCryAt);
  putOptional(json, "lastError", dto.lastError);
  putOptional(json, "retryInSeconds", dto.retryInSeconds);
  json["crying"] = dto.crying;
  json["audio"] = dto.audio;
  json["detector"] = dto.detector;
  json["summary"] = dto.summary;
  // buildHealth fills relay and relayReaders only while the relay is shown, and relayReaders only
  // when the relay has a path for this camera.
  putOptional(json, "relay", dto.relay);
  putOptional(json, "relayReaders", dto.relayReaders);
}

void to_json(nlohmann::json& json, const RelayHealthDTO& dto) {
  json = nlohmann::json::object();
  json["state"] = dto.state;
  json["usable"] = dto.usable;
  json["port"] = dto.port;
  putOptional(json, "reason", dto.reason);
  json["restarts"] = dto.restarts;
  putOptional(json, "retryInSeconds", dto.retryInSeconds);
  // camerasReady stays 0 while the relay is not usable; cameras counts every stored camera, so "0
  // of 3" is possible.
  json["camerasReady"] = dto.camerasReady;
  json["cameras"] = dto.cameras;
}

void to_json(nlohmann::json& json, const HealthDTO& dto) {
  json = nlohmann::json::object();
  json["status"] = dto.status;
  json["pushConfigured"] = dto.pushConfigured;
  json["push"] = dto.push;
  json["serverVersion"] = dto.serverVersion;
  putDate(json, "checkedAt", dto.checkedAt);
  json["cameras"] = dto.cameras;
  // buildHealth always sets relay, even when off, so the block is present in its answers.
  putOptional(json, "relay", dto.relay);
  if (!dto.alertChannels.empty()) json["alertChannels"] = dto.alertChannels;  // Older hubs had none.
  // Written only when set, so the key disappears rather than turning null once deliveries work.
  if (dto.deliveryProblem) json["deliveryProblem"] = *dto.deliveryProblem;
}

}  // namespace tolly
