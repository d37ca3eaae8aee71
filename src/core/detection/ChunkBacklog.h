#pragma once

#include "core/model/AudioChunk.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tolly {

// The hand-off between a camera's audio thread and a cry detector's analysis
// worker. Bounded: when more than `capacity` chunks wait, the oldest waiting
// one is dropped, so the feeding thread never blocks and analysis stays near
// the present. It also remembers whether a worker is scheduled, so a burst of
// feeds starts one worker, which drains everything that arrives meanwhile.
// Any thread; its lock is held only for a few lines and never with another.
class ChunkBacklog {
public:
  explicit ChunkBacklog(int capacity) : capacity_(capacity) {}

  struct Pushed {
    bool dropped = false;      // This push dropped the oldest waiting chunk.
    std::int64_t totalDropped = 0;
    bool startWorker = false;  // No worker was scheduled: the caller must start one.
  };
  Pushed push(AudioChunk chunk);

  // The next chunk for the worker. When none waits, the worker is marked as
  // no longer scheduled and nullopt is returned: the worker must stop.
  std::optional<AudioChunk> takeNext();

  // Forgets every waiting chunk; a running worker finds nothing more to do.
  void clear();

  std::int64_t dropped() const;
  // Entries held, consumed ones included (a memory diagnostic).
  std::size_t stored() const;

private:
  void compactLocked();  // Removes the consumed entries.

  // Consumed entries are removed once the head passes this index; cheaper
  // than popping the front of a vector at every chunk.
  static constexpr std::size_t kCompactAfter = 256;

  const int capacity_;
  mutable std::mutex mutex_;  // Guards the fields below.
  std::vector<AudioChunk> chunks_;
  std::size_t head_ = 0;  // Next chunk to analyse.
  bool workerScheduled_ = false;
  std::int64_t dropped_ = 0;
};

}  // namespace tolly
