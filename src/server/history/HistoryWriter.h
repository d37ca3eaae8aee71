#pragma once

#include "server/history/HistorySink.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

namespace tolly {

class HistoryStore;

// Writes the history's rows to the store in the order given, one at a time
// on a strand of the blocking executor, so the caller never waits for the
// disk. A write that fails is the store's to report (it turns itself off).
//
// record() may be called from any thread; the store must outlive the
// writer and every write still queued (drain() before letting go).
class HistoryWriter final : public HistorySink {
public:
  HistoryWriter(HistoryStore& store, asio::any_io_executor blocking);

  void record(HistoryEpisode episode) override;
  void record(HistoryOutage outage) override;

  // Finishes once every row given before the call is written.
  asio::awaitable<void> drain();

private:
  HistoryStore& store_;
  asio::strand<asio::any_io_executor> strand_;
};

}  // namespace tolly
