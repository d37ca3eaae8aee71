#pragma once

#include "server/api/HistoryDTO.h"

#include <string>

namespace tolly {

// The history as CSV for a spreadsheet: a header line, then one line per
// episode and outage, by start. Times in UTC (ISO 8601) and in the hub's
// local time, and the night each began in (empty by day). A cell a
// spreadsheet would take for a formula starts with an apostrophe.
std::string historyCSV(const HistoryDTO& history);

}  // namespace tolly
