#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"
#include "server/http/HTTPRequestHead.h"
#include "server/http/HTTPResponse.h"

#include <chrono>
#include <functional>
#include <vector>

namespace tolly {

class HistoryStore;

// GET /v1/history and /v1/history.csv for paired phones:
// ?from=ISO&to=ISO&camera=ID, `to` now and `from` a week before it when
// left out. Refuses with 400 what it cannot answer: a date that is not ISO
// 8601, `from` after `to`, more than kLongestRange at once, a camera not
// stored; 503 while the history is off, with the reason.
//
// The references must outlive it. answer() reads the database and may run
// on any thread, several at once; call it off the event loop.
class HistoryEndpoint {
public:
  static constexpr std::chrono::hours kLongestRange{24 * 31};
  static constexpr std::chrono::hours kDefaultRange{24 * 7};

  HistoryEndpoint(HistoryStore& history, std::function<std::vector<UUID>()> cameras, WallClock wallNow);

  HTTPResponse answer(const HTTPRequestHead& head, bool csv) const;

private:
  HistoryStore& history_;
  const std::function<std::vector<UUID>()> cameras_;  // The stored cameras' ids.
  const WallClock wallNow_;
};

}  // namespace tolly
