/*
 * JSON coders for the history answer: HistoryDTO nests its episodes, outages and night summaries
 * through the three overloads above it, in the order of its vectors. Ids go through putID, dates
 * through putDate and putOptionalDate, and durations as plain counts.
 */
#include "server/api/HistoryDTO.h"

#include "server/api/DTOFields.h"

#include <cmath>

namespace tolly {

using namespace dtoFields;

void to_json(nlohmann::json& json, const HistoryEpisode& episode) {
  json = nlohmann::json::object();
  putID(json, "id", episode.id);
  putID(json, "cameraId", episode.cameraID);
  json["cameraName"] = episode.cameraName;
  // The same kindName text the CSV's kind column uses.
  json["kind"] = kindName(episode.kind);
  putDate(json, "startedAt", episode.startedAt);
  putOptionalDate(json, "endedAt", episode.endedAt);
  // Three places: a float's tail (0.8999999761) says nothing to anyone.
  json["peakConfidence"] = std::round(static_cast<double>(episode.peakConfidence) * 1000) / 1000;
}

void to_json(nlohmann::json& json, const HistoryOutage& outage) {
  json = nlohmann::json::object();
  putID(json, "cameraId", outage.cameraID);
  json["cameraName"] = outage.cameraName;
  putDate(json, "startedAt", outage.startedAt);
  putOptionalDate(json, "endedAt", outage.endedAt);
  // A missing reason goes through putOptional like the other optional fields.
  putOptional(json, "reason", outage.reason);
}

void to_json(nlohmann::json& json, const NightSummary& night) {
  json = nlohmann::json::object();
  json["date"] = night.night.date;
  putDate(json, "start", night.night.start);
  putDate(json, "end", night.night.end);
  json["cryEpisodes"] = night.cryEpisodes;
  // Durations are written as their bare count() numbers.
  json["cryingSeconds"] = night.crying.count();
  json["longestQuietSeconds"] = night.longestQuiet.count();
  putOptionalDate(json, "firstCryAt", night.firstCry);
  putOptionalDate(json, "lastCryAt", night.lastCry);
}

// from and to are the asked range; the night summaries may reach past it, since the endpoint reads
// whole nights.
void to_json(nlohmann::json& json, const HistoryDTO& dto) {
  json = nlohmann::json::object();
  putDate(json, "from", dto.from);
  putDate(json, "to", dto.to);
  putDate(json, "now", dto.now);
  json["episodes"] = dto.episodes;
  json["outages"] = dto.outages;
  json["nights"] = dto.nights;
}

}  // namespace tolly
