#pragma once

#include "server/history/HistoryEpisode.h"
#include "server/history/HistoryOutage.h"

namespace tolly {

// Where the alert center hands the history its rows, after the alert that
// concerns them is sent. A row given again (by episode id, or by camera and
// start for an outage) replaces the earlier one. Never waits: an alert must
// not be held up by the disk.
class HistorySink {
public:
  virtual ~HistorySink() = default;
  virtual void record(HistoryEpisode episode) = 0;
  virtual void record(HistoryOutage outage) = 0;
};

}  // namespace tolly
