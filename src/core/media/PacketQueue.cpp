/*
 * A bounded producer-consumer queue of decode work, guarded by one mutex and one condition
 * variable. Each pushed packet's data is moved into a queue-owned AVPacket, taken from a free list
 * or newly allocated. A popped packet belongs to the worker until recycle unrefs it and keeps it
 * for reuse. Overflow counts packets only: it discards the oldest packet, or with key-frame
 * recovery every queued packet, but never a configure item.
 */
#include "core/media/PacketQueue.h"

#include <algorithm>

namespace tolly {

void release(DecodeConfigure& configure) { avcodec_parameters_free(&configure.parameters); }

PacketQueue::PacketQueue(int capacity, bool keyframeRecovery)
    : capacity_(capacity), keyframeRecovery_(keyframeRecovery) {
  free_.reserve(static_cast<std::size_t>(capacity) + 4);
}

// Only queued and free-listed packets are freed here; a packet a worker still holds is not.
PacketQueue::~PacketQueue() {
  std::lock_guard lock(mutex_);
  discardAllLocked();
  for (AVPacket* p : free_) av_packet_free(&p);
  free_.clear();
}

// The free list never grows past capacity_; a packet returned once it is full is freed instead.
void PacketQueue::recycleLocked(AVPacket* packet) {
  av_packet_unref(packet);
  if (static_cast<int>(free_.size()) < capacity_) {
    free_.push_back(packet);
  } else {
    av_packet_free(&packet);
  }
}

void PacketQueue::discardAllLocked() {
  for (auto& item : items_) {
    if (auto* p = std::get_if<AVPacket*>(&item)) {
      recycleLocked(*p);
    } else {
      release(std::get<DecodeConfigure>(item));
    }
  }
  items_.clear();
}

void PacketQueue::push(AVPacket* packet) {
  // Woken after the lock is released: a worker woken under it would only
  // block again on the mutex, two more context switches per packet.
  if (pushLocked(packet)) cond_.notify_one();
}

// Returns false whenever the caller's packet was dropped, and its data is unreffed in each such
// case, so the caller's packet always comes back empty.
bool PacketQueue::pushLocked(AVPacket* packet) {
  std::lock_guard lock(mutex_);
  if (finished_) {
    av_packet_unref(packet);
    return false;
  }
  const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  if (dropUntilKey_) {
    if (!key) {
      av_packet_unref(packet);
      ++dropped_;
      return false;
    }
    dropUntilKey_ = false;
  }
  const auto queued = std::count_if(items_.begin(), items_.end(),
                                    [](const DecodeWork& w) { return w.index() == 0; });
  // Example with capacity 3 and queue [packet, configure, packet, packet]: three packets count as
  // full. Recovery recycles all three and keeps the configure. A non-key arrival then raises
  // dropped_ by four and starts the wait for a key frame.
  if (queued >= capacity_) {
    if (keyframeRecovery_) {
      std::deque<DecodeWork> kept;
      for (auto& item : items_) {
        if (auto* p = std::get_if<AVPacket*>(&item)) {
          recycleLocked(*p);
          ++dropped_;
        } else {
          kept.push_back(item);
        }
      }
      items_.swap(kept);
      if (!key) {
        dropUntilKey_ = true;
        av_packet_unref(packet);
        ++dropped_;
        return false;
      }
    } else {
      // Only the oldest packet makes room; any configure queued ahead of it stays.
      auto oldest = std::find_if(items_.begin(), items_.end(),
                                 [](const DecodeWork& w) { return w.index() == 0; });
      recycleLocked(std::get<AVPacket*>(*oldest));
      items_.erase(oldest);
      ++dropped_;
    }
  }
  AVPacket* mine = nullptr;
  if (!free_.empty()) {
    mine = free_.back();
    free_.pop_back();
  } else {
    mine = av_packet_alloc();
  }
  if (!mine) {
    av_packet_unref(packet);
    return false;
  }
  av_packet_move_ref(mine, packet);
  items_.emplace_back(mine);
  return true;
}

void PacketQueue::pushConfigure(const AVCodecParameters* parameters, AVRational timeBase) {
  DecodeConfigure configure{avcodec_parameters_alloc(), timeBase};
  if (!configure.parameters || avcodec_parameters_copy(configure.parameters, parameters) < 0) {
    release(configure);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (finished_) {
      release(configure);
      return;
    }
    items_.emplace_back(configure);
  }
  cond_.notify_one();
}

// The popped item no longer belongs to the queue: the worker hands a packet back through recycle
// and frees a configure with release.
std::optional<DecodeWork> PacketQueue::pop() {
  std::unique_lock lock(mutex_);
  cond_.wait(lock, [&] { return finished_ || !items_.empty(); });
  if (finished_) return std::nullopt;
  DecodeWork item = items_.front();
  items_.pop_front();
  return item;
}

void PacketQueue::flush() {
  std::lock_guard lock(mutex_);
  discardAllLocked();
  dropUntilKey_ = false;
}

void PacketQueue::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  discardAllLocked();
  cond_.notify_all();
}

void PacketQueue::recycle(AVPacket* packet) {
  std::lock_guard lock(mutex_);
  recycleLocked(packet);
}

int PacketQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool PacketQueue::dropUntilKey() const {
  std::lock_guard lock(mutex_);
  return dropUntilKey_;
}

std::vector<bool> PacketQueue::shape() const {
  std::lock_guard lock(mutex_);
  std::vector<bool> out;
  for (auto& item : items_) out.push_back(item.index() == 0);
  return out;
}

}  // namespace tolly
