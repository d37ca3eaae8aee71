#include "core/detection/ChunkBacklog.h"

namespace tolly {

ChunkBacklog::Pushed ChunkBacklog::push(AudioChunk chunk) {
  Pushed result;
  std::lock_guard lock(mutex_);
  chunks_.push_back(std::move(chunk));
  if (chunks_.size() - head_ > static_cast<std::size_t>(capacity_)) {
    // The oldest is the least useful: a late cry verdict is worth less than
    // a current one.
    chunks_[head_].samples = {};
    head_ += 1;
    dropped_ += 1;
    result.dropped = true;
  }
  // Drops advance the head too: compact here as well, so a worker that is
  // stuck in a classifier cannot make the list grow without end.
  if (head_ >= kCompactAfter) compactLocked();
  result.totalDropped = dropped_;
  if (!workerScheduled_) {
    workerScheduled_ = true;
    result.startWorker = true;
  }
  return result;
}

std::optional<AudioChunk> ChunkBacklog::takeNext() {
  std::lock_guard lock(mutex_);
  if (head_ < chunks_.size()) {
    const std::size_t taken = head_;
    std::optional<AudioChunk> chunk(std::move(chunks_[taken]));
    head_ += 1;
    if (taken >= kCompactAfter) compactLocked();
    return chunk;
  }
  chunks_.clear();  // Keeps the storage.
  head_ = 0;
  workerScheduled_ = false;
  return std::nullopt;
}

void ChunkBacklog::compactLocked() {
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void ChunkBacklog::clear() {
  std::lock_guard lock(mutex_);
  chunks_.clear();
  head_ = 0;
}

std::size_t ChunkBacklog::stored() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

std::int64_t ChunkBacklog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace tolly
