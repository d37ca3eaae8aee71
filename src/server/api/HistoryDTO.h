#pragma once

#include "core/model/WallClock.h"
#include "server/history/HistoryEpisode.h"
#include "server/history/HistoryOutage.h"
#include "server/history/NightSummary.h"

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace tolly {

// GET /v1/history: the episodes and outages that overlap [from, to) and a
// summary of every night that does, oldest first.
struct HistoryDTO {
  WallTime from;
  WallTime to;
  WallTime now;
  std::vector<HistoryEpisode> episodes;
  std::vector<HistoryOutage> outages;
  std::vector<NightSummary> nights;
};

void to_json(nlohmann::json& json, const HistoryEpisode& episode);
void to_json(nlohmann::json& json, const HistoryOutage& outage);
void to_json(nlohmann::json& json, const NightSummary& night);
void to_json(nlohmann::json& json, const HistoryDTO& dto);

}  // namespace tolly
