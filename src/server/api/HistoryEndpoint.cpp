/*
 * Answers history requests: it parses and checks the from, to and camera parameters, reads
 * episodes and outages over whole nights, builds a summary for each night, then keeps in the lists
 * only items that overlap the asked range. The same DTO goes out as JSON or through historyCSV.
 * Every parameter check returns its 400 before the store is asked anything.
 */
#include "server/api/HistoryEndpoint.h"

#include "core/model/IsoDate.h"
#include "server/api/HistoryCSV.h"
#include "server/api/HistoryDTO.h"
#include "server/history/HistoryStore.h"

#include <algorithm>

namespace tolly {
namespace {

// Absent when absent; a failure when it is there but not a date.
struct DateParameter {
  std::optional<WallTime> value;
  bool bad = false;
};

// An empty value counts as absent, so "?from=" falls back to the default.
DateParameter dateParameter(const HTTPRequestHead& head, const char* name) {
  const auto it = head.query.find(name);
  if (it == head.query.end() || it->second.empty()) return {};
  const auto date = parseIsoDate(it->second);
  return date ? DateParameter{date, false} : DateParameter{std::nullopt, true};
}

}  // namespace

HistoryEndpoint::HistoryEndpoint(HistoryStore& history, std::function<std::vector<UUID>()> cameras,
                                 WallClock wallNow)
    : history_(history), cameras_(std::move(cameras)), wallNow_(std::move(wallNow)) {}

HTTPResponse HistoryEndpoint::answer(const HTTPRequestHead& head, bool csv) const {
  const DateParameter from = dateParameter(head, "from");
  const DateParameter to = dateParameter(head, "to");
  if (from.bad) return HTTPResponse::error(400, "from must be an ISO 8601 date, like 2026-12-12T18:00:00Z");
  if (to.bad) return HTTPResponse::error(400, "to must be an ISO 8601 date, like 2026-12-13T09:00:00Z");
  const WallTime now = wallNow_();
  HistoryDTO dto;
  dto.now = now;
  // With neither given, to is now and from seven days before; with only to given, from is a week
  // before that to.
  dto.to = to.value.value_or(now);
  dto.from = from.value.value_or(dto.to - kDefaultRange);
  if (dto.from > dto.to) return HTTPResponse::error(400, "from must not be after to");
  // Exactly 31 days passes; one second more is refused.
  if (dto.to - dto.from > kLongestRange) return HTTPResponse::error(400, "Ask for at most 31 days at a time");

  std::optional<UUID> camera;
  // The id must parse and be among the stored cameras; cameras_ is called only when a camera is
  // asked for.
  if (const auto it = head.query.find("camera"); it != head.query.end() && !it->second.empty()) {
    camera = UUID::parse(it->second);
    const std::vector<UUID> stored = cameras_();
    if (!camera || std::find(stored.begin(), stored.end(), *camera) == stored.end()) {
      return HTTPResponse::error(400, "No such camera");
    }
  }
  // Checked after the parameters, so a bad request gets 400 even while the history is off.
  if (const auto problem = history_.problem()) return HTTPResponse::error(503, *problem);

  // Whole nights for the summaries, though the lists keep to the range.
  const std::vector<Night> nights = NightCalendar::between(dto.from, dto.to);
  // Reading widens to the first night's start and last night's end so each summary sees its whole
  // night: asking from 03:00 within a night that began at 19:00 reads from 19:00.
  const WallTime readFrom = nights.empty() ? dto.from : std::min(dto.from, nights.front().start);
  const WallTime readTo = nights.empty() ? dto.to : std::max(dto.to, nights.back().end);
  const auto episodes = history_.episodes(readFrom, readTo, camera);
  const auto outages = history_.outages(readFrom, readTo, camera);
  for (const Night& night : nights) dto.nights.push_back(NightSummary::of(night, episodes, outages, now));
  // An item overlaps when it starts before to and is still open or ends at or after from; one
  // ending exactly at from is kept.
  const auto inRange = [&](WallTime start, const std::optional<WallTime>& end) {
    return start < dto.to && (!end || *end >= dto.from);
  };
  for (const auto& e : episodes) {
    if (inRange(e.startedAt, e.endedAt)) dto.episodes.push_back(e);
  }
  for (const auto& o : outages) {
    if (inRange(o.startedAt, o.endedAt)) dto.outages.push_back(o);
  }
  if (!csv) return HTTPResponse::json(dto);
  // The attachment header makes a browser save the CSV under that name.
  HTTPResponse response{200, {{"Content-Type", "text/csv; charset=utf-8"},
                              {"Content-Disposition", "attachment; filename=\"tolly-history.csv\""}},
                        historyCSV(dto)};
  return response;
}

}  // namespace tolly
