/*
 * Posts each history row to a strand of the blocking executor, which writes rows one at a time in
 * posting order while record() returns at once. drain() queues an empty step behind those writes
 * and resumes when it runs.
 */
#include "server/history/HistoryWriter.h"

#include "server/history/HistoryStore.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tolly {

HistoryWriter::HistoryWriter(HistoryStore& store, asio::any_io_executor blocking)
    : store_(store), strand_(asio::make_strand(std::move(blocking))) {}

void HistoryWriter::record(HistoryEpisode episode) {
  // The row is moved into the task, and the store's result is discarded.
  asio::post(strand_, [&store = store_, episode = std::move(episode)] { (void)store.write(episode); });
}

void HistoryWriter::record(HistoryOutage outage) {
  asio::post(strand_, [&store = store_, outage = std::move(outage)] { (void)store.write(outage); });
}

asio::awaitable<void> HistoryWriter::drain() {
  // The strand runs in order: this runs after every row posted before it.
  auto done = asio::post(strand_, asio::use_awaitable);
  co_await std::move(done);
}

}  // namespace tolly
